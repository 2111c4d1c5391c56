/*
 * Tests how an HTTP head is read and written. splitHeaderLine splits one line into a name and a
 * value. httpGetHead reads the start line and the field lines from a stream and stops at the blank
 * line, leaving the body unread. formatHead writes a head back, and readBodyToEnd reads the rest
 * of a stream up to a limit. SocketLikeStream makes a read past the end throw as a socket does, so
 * a cut-off head shows up as SocketException. Limits come from HeadLimits, and breaking one throws
 * HeadLimitException, whose limit() tells which limit was broken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

// Bytes in memory that end the way a checked socket does: a read at the end
// raises SocketException.
class SocketLikeStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;

protected:
    // A read at the end returns 0 from MemoryStream. Here that becomes a SocketException with code
    // 0, the same failure a closed socket would report.
    size_t readSome(char* buffer, size_t size) override {
        size_t got = MemoryStream::readSome(buffer, size);
        if (got == 0) throw SocketException("SocketEx.receive() error.", 0);
        return got;
    }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the fields into pairs so that a whole head can be compared with a table row in one
// EXPECT_EQ.
Fields fieldsOf(const HeaderFields& headers) {
    Fields fields;
    for (const HeaderField& field : headers) fields.emplace_back(field.name, field.value);
    return fields;
}

// One head to read, with the start line and the field lines expected in order.
struct ReadCase {
    const char* name;
    std::string input;
    std::string startLine;
    Fields fields;
    size_t left;  // bytes still unread afterwards: the body is not the head's
};

// Name and value before trimming, as the search "([^:]+):(.*)" splits them.
TEST(SplitHeaderLineTest, SplitsAtTheFirstColonAfterANonColonByte) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::string line;
        Split split;
    } cases[] = {
        {"a field", "Host: h", Split({"Host", " h"})},
        {"leading colons skipped", "::a:b", Split({"a", "b"})},
        {"later colons in the value", "a::b", Split({"a", ":b"})},
        {"empty value", "a:", Split({"a", ""})},
        {"the value stops at an LF", "a:b\nc", Split({"a", "b"})},
        {"the name may hold an LF", "a\nb:c", Split({"a\nb", "c"})},
        {"the value takes CR, NUL and high bytes", std::string("A:\r\0\xff", 5),
         Split({"A", std::string("\r\0\xff", 3)})},
        {"a long name", std::string(100000, 'n') + ":v", Split({std::string(100000, 'n'), "v"})},
        {"no colon", "word", std::nullopt},
        {"colons only", "::", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Per the rows: the split happens at the first colon that follows at least one non-colon byte,
    // so leading colons are skipped. The name may hold an LF, but the value stops at one. No
    // trimming is done here. A line with no such colon ("word", "::", "") gives no parts.
    for (const auto& c : cases) {
        std::optional<HeaderLineParts> parts = splitHeaderLine(c.line);
        Split split;
        if (parts) split = Split({std::string(parts->name), std::string(parts->value)});
        EXPECT_EQ(split, c.split) << c.what;
    }
}

// Field values lose their leading blanks only, so "  v  " becomes "v  ". Names keep trailing
// spaces, so " name " becomes "name ". Bare LF line ends and an empty start line are accepted.
// Field lines keep their order and duplicates, and the body's bytes stay in the stream.
TEST(HttpGetHeadTest, KeepsEveryLineInOrder) {
    const ReadCase cases[] = {
        {"get", "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", "GET /a HTTP/1.1",
         {{"Host", "h"}, {"Accept", "*/*"}}, 0},
        {"body stays unread", "PUT / HTTP/1.1\nContent-Length: 2\n\nab", "PUT / HTTP/1.1", {{"Content-Length", "2"}}, 2},
        {"repeated names", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nDAV: 1\r\nSet-Cookie: b=2\r\nDAV: 2\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Set-Cookie", "a=1"}, {"DAV", "1"}, {"Set-Cookie", "b=2"}, {"DAV", "2"}}, 0},
        {"header splitting and trimming",
         "GET / HTTP/1.1\r\n name :value\r\n::a:b\r\nEmpty:\r\nUrl: http://x:80/\r\nPad:  v  \r\n\r\n",
         "GET / HTTP/1.1",
         {{"name ", "value"}, {"a", "b"}, {"Empty", ""}, {"Url", "http://x:80/"}, {"Pad", "v  "}}, 0},
        {"empty start line", "\r\n\r\n", "", {}, 0},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {0, 1}) {  // 1: the bytes drip in one at a time
            SocketLikeStream stream(c.input, chunk);
            std::string startLine;
            HeaderFields headers;
            httpGetHead(stream, startLine, headers);
            EXPECT_EQ(startLine, c.startLine) << c.name;
            EXPECT_EQ(fieldsOf(headers), c.fields) << c.name;
            EXPECT_EQ(stream.remaining(), c.left) << c.name;
        }
    }
}

// The round trip must give back the exact bytes: CR LF ends, order, repeated names, and a colon
// inside a value.
TEST(HttpGetHeadTest, WritesTheHeadBackInOrder) {
    const std::string head = "HTTP/1.1 200 OK\r\nZ: 1\r\nSet-Cookie: a\r\nA: x:y\r\nSet-Cookie: b\r\n\r\n";
    MemoryStream stream(head);
    std::string startLine;
    HeaderFields headers;
    httpGetHead(stream, startLine, headers);
    EXPECT_EQ(formatHead(startLine, headers), head);
}

// The kind and message of what httpGetHead throws for `input` within `limits`.
std::string failureOf(const std::string& input, const HeadLimits& limits = {}) {
    // Each exception kind becomes a string, and "nothing" means the head was read without a throw.
    SocketLikeStream stream(input);
    std::string startLine;
    HeaderFields headers;
    try {
        httpGetHead(stream, startLine, headers, limits);
    } catch (const HttpException& error) {
        return "HttpException: " + error.message();
    } catch (const HeadLimitException& error) {
        // The number printed is limit() as an int. In the rows below, 0 marks the start line, 1 a
        // field line, 2 the whole head, and 3 the count of lines.
        return "HeadLimitException " + std::to_string(static_cast<int>(error.limit())) + ": " + error.message();
    } catch (const SocketException& error) {
        return "SocketException: " + error.message();
    }
    return "nothing";
}

TEST(HttpGetHeadTest, RefusesWhatItCannotReadAndWhatBreaksItsLimits) {
    // The request limits cap the field lines: 100 lines pass and a 101st fails, while the default
    // HeadLimits accepts 101. A 4096-byte line is refused both as a start line and as a field
    // line.
    const HeadLimits request{kMaxHeadBytes, kMaxRequestFieldLines};
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) manyLines += "X: " + std::to_string(i) + "\r\n";
    std::string large = "GET / HTTP/1.1\r\n";
    while (large.size() <= kMaxHeadBytes) large += "X: " + std::string(4000, 'v') + "\r\n";
    struct Case {
        std::string input;
        HeadLimits limits;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nword\r\n\r\n", {}, "HttpException: httpGetRaw() Invalid HTTP header."},
        {"GET / HTTP/1.1\r\n::\r\n\r\n", {}, "HttpException: httpGetRaw() Invalid HTTP header."},
        {"GET / HTTP/1.1\r\nHost: h\r\n", {}, "SocketException: SocketEx.receive() error."},
        {std::string(4096, 'G') + "\r\n\r\n", {}, "HeadLimitException 0: readLine() Line is too long."},
        {"GET / HTTP/1.1\r\nX: " + std::string(4093, 'v') + "\r\n\r\n", {},
         "HeadLimitException 1: readLine() Line is too long."},
        {large + "\r\n", {}, "HeadLimitException 2: readHead() Head is too large."},
        {manyLines + "\r\n", request, "nothing"},
        {manyLines + "Y: 1\r\n\r\n", request, "HeadLimitException 3: readHead() Too many header lines."},
        {manyLines + "Y: 1\r\n\r\n", {}, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.input, c.limits), c.expected) << c.input.substr(0, 60);
}

// readBodyToEnd returns true when it reaches the end of the stream and false once the body passes
// the given limit. Here 200000 bytes exceed a limit of 100000, while 100000 bytes fit with the
// default limit even when they arrive in reads of 7000.
TEST(ReadBodyToEndTest, ReadsToTheEndOfAPlainStream) {
    MemoryStream stream(std::string(100000, 'z'), 7000);
    std::string body;
    EXPECT_TRUE(readBodyToEnd(stream, body));
    EXPECT_EQ(body, std::string(100000, 'z'));
    MemoryStream longer(std::string(200000, 'z'));
    body.clear();
    EXPECT_FALSE(readBodyToEnd(longer, body, 100000));
}

}  // namespace
