/*
 * Decodes one UTF-8 character at a time, checking the lead byte, the continuation bytes, the
 * length, the shortest form and the range, and encodes a code point back. A reader walks text by
 * the count that decodeUtf8 returns and appends each character with appendUtf8.
 */
#include "platform/utf8.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

size_t decodeUtf8(std::string_view text, size_t at, char32_t& character) {
    const auto lead = static_cast<unsigned char>(text[at]);
    character = kReplacementCharacter;
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    // Leads from 0x80 to 0xBF are stray continuations (length 0), and leads above 0xF4 could only
    // start code points past U+10FFFF. A sequence cut by the end of the text also gives one
    // replaced byte, so the next byte is tried afresh.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 1;
    // 0x7F >> length keeps the lead's payload bits: for the 3-byte lead 0xE2, the mask 0x0F leaves
    // 0x2.
    char32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!isContinuation(byte)) return 1;
        value = value << 6 | (byte & 0x3F);
    }
    // The shortest form only, and no surrogate or code point past U+10FFFF.
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, which is below 0x80, so it is an overlong form and gives U+FFFD
    // for one byte.
    if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 1;
    character = value;
    return length;
}

void appendUtf8(std::string& out, char32_t character) {
    if (character < 0x80) {
        out += static_cast<char>(character);
    } else if (character < 0x800) {
        // A code point below 0x800 leaves at most 5 bits after the shift, so the lead stays a
        // two-byte one: U+00E9 gives C3 A9.
        out += static_cast<char>(0xC0 | character >> 6);
        out += static_cast<char>(0x80 | (character & 0x3F));
    } else if (character < 0x10000) {
        out += static_cast<char>(0xE0 | character >> 12);
        out += static_cast<char>(0x80 | (character >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (character & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | character >> 18);
        out += static_cast<char>(0x80 | (character >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (character >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (character & 0x3F));
    }
}
