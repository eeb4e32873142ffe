#pragma once
// A word that came from outside the program (a file path, a word of the
// command line) as the program shows it, on a terminal or in the window:
// every control character escaped, so that none moves the cursor, clears
// the screen or breaks a line, and at most `maxChars` characters of it,
// the cut marked with "...". Escapes as C writes them: \n, \t, \r, \e,
// else \xHH; a byte that is no part of valid UTF-8 (a Latin-1 file name)
// as \xHH too; a C1 control (U+0080 to U+009F) as \u0080 to \u009F.
// Everything else, non-ASCII letters included, as it is. A path gets as
// long as the kernel lets one be (PATH_MAX).
//
// Thread safety: pure; callable from any thread. Plain C++, no Qt, so that
// the command line's refusals can use it wherever the command line builds.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kShownWordChars = 64;
inline constexpr std::size_t kShownPathChars = 4096;
std::string shownWord(std::string_view word, std::size_t maxChars = kShownWordChars);
