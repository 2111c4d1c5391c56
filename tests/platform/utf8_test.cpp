// UTF-8 decoding with U+FFFD in place of every byte that starts no valid
// sequence, and encoding back.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<char32_t> decodeAll(const std::string& text) {
    std::vector<char32_t> characters;
    for (size_t at = 0; at < text.size();) {
        char32_t character;
        size_t length = decodeUtf8(text, at, character);
        EXPECT_GE(length, 1u);
        at += length;
        characters.push_back(character);
    }
    return characters;
}

TEST(Utf8Test, DecodesValidTextAndReplacesEachBadByte) {
    const char32_t bad = kReplacementCharacter;
    const std::pair<std::string, std::vector<char32_t>> cases[] = {
        {"a\x7f", {'a', 0x7F}},
        {"\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80", {0xE9, 0x3042, 0x1F600}},
        {"\x80", {bad}},                      // a stray continuation byte
        {"\xc3", {bad}},                      // cut
        {"\xe3\x81", {bad, bad}},             // cut: each byte replaced
        {"\xc0\xaf", {bad, bad}},             // overlong
        {"\xe0\x80\xaf", {bad, bad, bad}},    // overlong
        {"\xed\xa0\x80", {bad, bad, bad}},    // a surrogate
        {"\xf4\x90\x80\x80", {bad, bad, bad, bad}},  // past U+10FFFF
        {"\xff\xfe", {bad, bad}},
        {"\xc3(", {bad, '('}},
    };
    for (const auto& [text, characters] : cases) EXPECT_EQ(decodeAll(text), characters) << ::testing::PrintToString(text);
    for (char32_t character : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x3042}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
        std::string text;
        appendUtf8(text, character);
        EXPECT_EQ(decodeAll(text), std::vector<char32_t>{character});
    }
}

}  // namespace
