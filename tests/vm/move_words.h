#pragma once
// The word file that carries a move's port writes from the machine where the
// move was recorded into the emulated PC, where they are replayed through the
// real backends.
//
// Text, one write a line as a 4-digit hex word ("0x000b"), in the order
// written; lines starting with '#' are comments (what was moved, and how).
// Only writes to the data register's address belong in the file.
//
// Thread safety: plain functions on their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace move_words {

// Writes `words` to `path` under a comment header. False if it cannot.
bool save(const std::string &path, const std::vector<std::string> &comments, const std::vector<std::uint16_t> &words);

// Reads a file written by save(); nullopt if it is missing or malformed
// (`error` says which line).
std::optional<std::vector<std::uint16_t>> load(const std::string &path, std::string &error);

} // namespace move_words
