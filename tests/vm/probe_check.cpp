/*
 * Turns a case's findings into prefixed console lines, counting only failures; byte comparisons go
 * through the same path as plain ones.
 */
#include "tests/vm/probe_check.h"

#include <cstdio>

bool Check::expect(bool ok, const std::string &what) {
    if (!ok) {
        ++failures_;
        std::printf("%s FAIL %s: %s\n", kLinePrefix, caseName_.c_str(), what.c_str());
        // A case killed by a signal loses whatever stdio still buffers.
        std::fflush(stdout);
    }
    return ok;
}

// An empty `actual` equals no byte, so a missing read fails even against 0x00, shown as "read
// none".
bool Check::expectByte(std::optional<std::uint8_t> actual, std::uint8_t expected, const std::string &what) {
    return expect(actual == expected, what + ": read " + hexByte(actual) + ", expected " + hexByte(expected));
}

void Check::note(const std::string &what) {
    std::printf("%s NOTE %s: %s\n", kLinePrefix, caseName_.c_str(), what.c_str());
    std::fflush(stdout);
}

std::string hexByte(std::optional<std::uint8_t> value) {
    if (!value) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", unsigned{*value});
    return text;
}

std::string hexWord(std::uint16_t value) {
    // "0x0378" and its terminator take 7 of the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", unsigned{value});
    return text;
}
