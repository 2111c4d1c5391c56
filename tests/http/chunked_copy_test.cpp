#include "http/chunked_copy.h"

#include <gtest/gtest.h>

#include "http/http.h"
#include "platform/stream.h"

namespace {

struct Copied {
    std::string output;
    std::string error;  // empty when the body ended well
    size_t left = 0;
};

Copied copy(const std::string& input, size_t chunk, size_t bufferSize = 4) {
    MemoryStream from(input, chunk);
    MemoryStream to;
    std::vector<char> buffer(bufferSize);
    Copied copied;
    try {
        copyChunkedBody(from, to, buffer);
    } catch (const ChunkedFramingException& error) {
        copied.error = error.message();
    }
    copied.output = to.output();
    copied.left = from.remaining();
    return copied;
}

// A well-framed body goes through byte for byte, extensions and trailers
// included, and nothing after its end is read.
TEST(CopyChunkedBodyTest, CopiesAWholeBodyAndStopsAtItsEnd) {
    const std::string bodies[] = {
        "0\r\n\r\n",
        "5\r\nhello\r\n0\r\n\r\n",
        "A;name=value\r\n0123456789\r\n1 ; x=\"q; r\"\r\n!\r\n0\r\n\r\n",
        "3\r\nabc\r\n0;last\r\nX-Checksum: 1\r\nX-More: two words\r\n\r\n",
        "0000000000000010\r\n" + std::string(16, 'd') + "\r\n0\r\n\r\n",
        "1\r\n\n\r\n0\r\n\r\n",  // data may hold any byte
    };
    for (const std::string& body : bodies) {
        for (size_t chunk : {0, 1}) {
            Copied copied = copy(body + "NEXT", chunk);
            EXPECT_EQ(copied.error, "") << body;
            EXPECT_EQ(copied.output, body) << body;
            EXPECT_EQ(copied.left, 4u) << body;
        }
    }
}

// Broken framing ends the copy: what was well framed before it has gone out,
// data as it came, but never a broken line.
TEST(CopyChunkedBodyTest, StopsAtBrokenFraming) {
    const std::string good = "3\r\nabc\r\n";
    struct Case {
        std::string broken;
        std::string error;
        std::string passed;  // what goes out after `good`
    } cases[] = {
        {"x\r\n", "Bad chunk size.", ""},
        {" 3\r\nabc\r\n", "Bad chunk size.", ""},
        {"3 junk\r\nabc\r\n", "Bad chunk size.", ""},
        {"3;\x01\r\nabc\r\n", "Bad chunk size.", ""},
        {"-1\r\n", "Bad chunk size.", ""},
        {"10000000000000000\r\n", "Bad chunk size.", ""},
        {"3\nabc\r\n", "Chunk line is not ended by CR LF.", ""},
        {"3\r\r\nabc\r\n", "Chunk line is not ended by CR LF.", ""},
        {"3\r\nabcd\r\n", "Chunk data is not followed by CR LF.", "3\r\nabc"},
        {"3\r\nab", "The body ended early.", "3\r\nab"},
        {"0\r\nno colon\r\n\r\n", "Bad trailer line.", "0\r\n"},
        {"0\r\nX: 1\r\n", "The body ended early.", "0\r\nX: 1\r\n"},
        {std::string(kMaxChunkLineLength, '1'), "Chunk line is not ended by CR LF.", ""},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {0, 1}) {
            Copied copied = copy(good + c.broken, chunk);
            EXPECT_EQ(copied.error, "copyChunkedBody() " + c.error) << c.broken;
            EXPECT_EQ(copied.output, good + c.passed) << c.broken;
        }
    }
}

TEST(CopyChunkedBodyTest, BoundsTheTrailerSection) {
    std::string trailers;
    while (trailers.size() <= kMaxHeadBytes) trailers += "X: " + std::string(1000, 't') + "\r\n";
    Copied copied = copy("0\r\n" + trailers + "\r\n", 0);
    EXPECT_EQ(copied.error, "copyChunkedBody() Trailer section is too large.");
}

}  // namespace
