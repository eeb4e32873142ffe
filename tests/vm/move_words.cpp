/*
 * Converts 16-bit words to lines of text and back, keeping no state between calls. load accepts
 * the fixed six-character form that save writes, so the two formats must change together.
 */
#include "tests/vm/move_words.h"

#include <cstdio>
#include <fstream>

namespace move_words {

bool save(const std::string &path, const std::vector<std::string> &comments, const std::vector<std::uint16_t> &words) {
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &comment : comments) out << "# " << comment << '\n';
    char text[8];
    for (std::uint16_t word : words) {
        std::snprintf(text, sizeof text, "0x%04x", word);
        out << text << '\n';
    }
    // Pushes buffered text out now, so that a failed write shows in the returned state.
    out.flush();
    return static_cast<bool>(out);
}

std::optional<std::vector<std::uint16_t>> load(const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::vector<std::uint16_t> words;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        unsigned value = 0;
        char rest = 0;
        // Exactly one conversion may succeed: "0x12zz" has the right length, but %c picks up the
        // first z and the count becomes 2. The length test rejects "0xb".
        if (line.size() != 6 || std::sscanf(line.c_str(), "0x%4x%c", &value, &rest) != 1) {
            error = path + ":" + std::to_string(lineNumber) + ": not a word: '" + line + "'";
            return std::nullopt;
        }
        words.push_back(static_cast<std::uint16_t>(value));
    }
    return words;
}

} // namespace move_words
