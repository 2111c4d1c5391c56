#include "http/tools.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/stream.h"

namespace {

struct LineCase {
    std::string input;
    std::string line;
    size_t left;  // bytes still unread afterwards
};

TEST(ReadLineTest, ReturnsOneLineAndConsumesNothingPastItsEnd) {
    const LineCase cases[] = {
        {"GET / HTTP/1.0\r\nHost", "GET / HTTP/1.0", 4},
        {"GET / HTTP/1.0\nHost", "GET / HTTP/1.0", 4},
        {"\r\n", "", 0},
        {"\n\n", "", 1},
        {"abc\r\r\n", "abc\r", 0},
        {"a\rb\n", "a\rb", 0},
        {std::string(4095, 'x') + "\nz", std::string(4095, 'x'), 1},
        {std::string("a\0b\xff\n", 5), std::string("a\0b\xff", 4), 0},
    };
    // Held all at once, a byte at a time, and in blocks that end anywhere.
    for (size_t chunk : {0, 1, 7}) {
        for (const auto& c : cases) {
            MemoryStream stream(c.input, chunk);
            EXPECT_EQ(readLine(stream, kMaxLineLength), c.line) << chunk;
            EXPECT_EQ(stream.remaining(), c.left) << chunk;
        }
    }
}

TEST(ReadLineTest, RefusesALineThatReachesTheLimit) {
    struct Case {
        std::string input;
        uint32_t limit;
        size_t left;
    } cases[] = {
        {std::string(4096, 'x') + "\n", 4096, 1},  // the LF after the 4096th byte stays unread
        {std::string(4095, 'x') + "\r\n", 4096, 1},
        {"abc\n", 0, 4},  // nothing is read
        {"abc\n", 3, 1},
    };
    for (size_t chunk : {0, 1, 7}) {
        for (const auto& c : cases) {
            MemoryStream stream(c.input, chunk);
            try {
                readLine(stream, c.limit);
                ADD_FAILURE() << "accepted a line with limit " << c.limit;
            } catch (const StreamException& error) {
                EXPECT_EQ(error.message(), "readLine() Line is too long.");
            }
            EXPECT_EQ(stream.remaining(), c.left) << chunk;
        }
    }
}

TEST(ReadLineTest, PassesTheStreamsErrorThroughWhenNoLineEndArrives) {
    for (const char* input : {"", "abc", "abc\r"}) {
        MemoryStream stream(input);
        EXPECT_THROW(readLine(stream, kMaxLineLength), ReadException) << input;
    }
    // A line read into a kept string: the next one replaces it, and a failed
    // one leaves nothing of itself.
    MemoryStream stream("first line\nab");
    std::string line = "earlier";
    readLine(stream, kMaxLineLength, line);
    EXPECT_EQ(line, "first line");
    EXPECT_THROW(readLine(stream, kMaxLineLength, line), ReadException);
    EXPECT_EQ(line, "");
}

TEST(TrimTest, DropsLeadingBlanksAndKeepsTrailingOnes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  word", "word"},
        {"word  ", "word  "},
        {"\t", "\t"},
        {"  ", " "},
        {" two words ", "two words "},
        {"\r\n\tvalue", "value"},
        {"\xff\x80", "\xff\x80"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim(input), expected) << "'" << input << "'";
}

// What the search "[ \t\r\n]*(.+)[ \t\r\n]*" yields as group 1, the text
// itself when it does not match, found the way a backtracking engine tries
// it: the leftmost start, the longest run of blanks first, and the first way
// that leaves "." (any byte but LF) at least one byte. The group then runs to
// the first LF.
std::string searchTrimPattern(const std::string& text) {
    for (size_t start = 0; start < text.size(); ++start) {
        size_t blanks = text.find_first_not_of(" \t\r\n", start);
        if (blanks == std::string::npos) blanks = text.size();
        for (size_t groupStart = blanks;; --groupStart) {
            if (groupStart < text.size() && text[groupStart] != '\n') {
                return text.substr(groupStart, text.find('\n', groupStart) - groupStart);
            }
            if (groupStart == start) break;
        }
    }
    return text;
}

// trim stands for that search: compare the two on every text of up to six
// bytes over the bytes that matter. (The fuzz driver pattern_matchers holds
// trim against PCRE2 itself.)
TEST(TrimTest, AgreesWithThePatternItStandsFor) {
    const std::string alphabet = " \t\r\nab";
    std::vector<std::string> texts = {""};
    for (size_t length = 0, from = 0; length < 6; ++length) {
        size_t to = texts.size();
        for (size_t i = from; i < to; ++i) {
            for (char c : alphabet) texts.push_back(texts[i] + c);
        }
        from = to;
    }
    for (const auto& text : texts) {
        ASSERT_EQ(trim(text), searchTrimPattern(text)) << "text of " << text.size() << " bytes";
    }
}

}  // namespace
