// UTF-8 decoding of bytes that came from clients and peers, for the writers
// that must turn them into well-formed text (the status page's HTML and JSON):
// each valid character as it is, and U+FFFD in place of each byte that starts
// no valid sequence (a stray continuation byte, a cut sequence, an overlong
// form, a surrogate, a code point past U+10FFFF). Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr char32_t kReplacementCharacter = 0xFFFD;

// The character that starts at `text[at]` (REQUIRES: at < text.size()), or
// kReplacementCharacter; returns the bytes it takes, 1 for an invalid byte.
size_t decodeUtf8(std::string_view text, size_t at, char32_t& character);

// Appends `character` (at most U+10FFFF, no surrogate) in UTF-8.
void appendUtf8(std::string& out, char32_t character);
