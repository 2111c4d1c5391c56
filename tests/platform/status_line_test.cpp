/*
 * Checks matchStatusLine, which searches a line for "HTTP/", one or more digits or dots, one
 * space, a code of digits and a space, and returns the code as a view into the line. When nothing
 * fits it returns no value. The search is not anchored and takes the leftmost place that fits, and
 * the bytes after the code's space are never checked.
 */
#include "platform/status_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(StatusLineTest, FindsTheFirstVersionFollowedByACodeAndASpace) {
    struct Case {
        const char* what;
        std::string line;
        // nullopt where the line must not match at all.
        std::optional<std::string> code;
    } cases[] = {
        {"an answer's status line", "HTTP/1.1 200 OK", "200"},
        {"nothing after the code's space", "HTTP/1.0 404 ", "404"},
        {"any version digits and dots", "HTTP/.9.. 302 Found", "302"},
        {"searched, not anchored", "xHTTP/1.1 200 OK", "200"},
        {"found past an LF", "junk\nHTTP/1.1 200 OK", "200"},
        {"the first version that fits, not the first one", "HTTP/x HTTP/1.0 301 Moved", "301"},
        {"the leftmost of two that fit", "HTTP/1.1 200 HTTP/1.0 404 ", "200"},
        {"the reason may hold CR, NUL and high bytes", std::string("HTTP/1.1 200 \r\0\xff", 16), "200"},
        {"no space after the code", "HTTP/1.1 200", std::nullopt},
        {"no version digits", "HTTP/ 200 OK", std::nullopt},
        {"two spaces", "HTTP/1.1  200 OK", std::nullopt},
        {"a code that is no number", "HTTP/1.1 2x0 OK", std::nullopt},
        {"case-sensitive", "http/1.1 200 OK", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The CR, NUL and high-byte case gives its length, 16, so the NUL does not cut the string
    // short.
    for (const auto& c : cases) {
        std::optional<std::string_view> code = matchStatusLine(c.line);
        // The view becomes an owned string so that it compares with the expected optional; no
        // match stays nullopt.
        EXPECT_EQ(code ? std::optional<std::string>(*code) : std::nullopt, c.code) << c.what;
    }
}

}  // namespace
