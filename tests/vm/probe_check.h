#pragma once
// How a probe case says what it found: each failed expectation becomes one
// "FAIL" line on the console, each observation one "NOTE" line, so that the
// test on the host can show exactly what the real driver did.
//
// Thread safety: one case, one process, one thread.

#include <cstdint>
#include <optional>
#include <string>

class Check {
public:
    explicit Check(std::string caseName) : caseName_(std::move(caseName)) {}

    // Records a failure unless `ok`; returns `ok` so a case can stop early.
    bool expect(bool ok, const std::string &what);
    bool expectByte(std::optional<std::uint8_t> actual, std::uint8_t expected, const std::string &what);
    void note(const std::string &what);

    bool failed() const { return failures_ > 0; }

private:
    std::string caseName_;
    int failures_ = 0;
};

// "0x5a", or "none" for a read that did not happen.
std::string hexByte(std::optional<std::uint8_t> value);
std::string hexWord(std::uint16_t value);

// The console line prefix the host looks for.
inline constexpr const char *kLinePrefix = "TREVASK-VM:";
