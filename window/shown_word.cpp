/*
 * Works through the word from its front, one UTF-8 sequence per turn: a helper measures the
 * sequence, and the loop copies it whole or writes an escape in its place. The helper reads the
 * first byte unchecked, so it needs non-empty text, which the loop's condition ensures. No state
 * outlives a call.
 */
#include "window/shown_word.h"

namespace {

// The length of the UTF-8 sequence `text` opens with, 0 when it opens with
// none (a stray continuation byte, an overlong or surrogate form, a cut).
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they end at the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // beyond U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so a cut sequence is not read past its end: E2 82 alone needs 3
    // bytes, has 2, and gives 0.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

} // namespace

std::string shownWord(std::string_view word, std::size_t maxChars) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    std::size_t chars = 0;
    while (!word.empty()) {
        // Tested only while bytes remain, so a word of exactly maxChars characters gets no dots.
        // An escape counts as one character, however long it prints.
        if (chars == maxChars) {
            shown += "...";
            break;
        }
        const std::size_t length = utf8SequenceLength(word);
        const auto lead = static_cast<unsigned char>(word[0]);
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            switch (lead) {
            case '\n': shown += "\\n"; break;
            case '\t': shown += "\\t"; break;
            case '\r': shown += "\\r"; break;
            case 0x1B: shown += "\\e"; break;
            default:
                shown += "\\x";
                shown += kHex[lead >> 4];
                shown += kHex[lead & 0xF];
            }
            // Only one byte goes, so a valid sequence right after a bad byte is still recognised.
            word.remove_prefix(1);
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(word[1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(word[1]);
            shown += "\\u00";
            shown += kHex[code >> 4];
            shown += kHex[code & 0xF];
            word.remove_prefix(2);
        } else {
            shown.append(word.substr(0, length));
            word.remove_prefix(length);
        }
        ++chars;
    }
    return shown;
}
