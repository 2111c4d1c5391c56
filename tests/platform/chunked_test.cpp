/*
 * Tests for ChunkedStream. drain reads through it in 7-byte pieces until it throws, and the bytes
 * gathered before that are compared. Every end looks the same: the zero-size chunk, a connection
 * closed mid-chunk, or framing that cannot be read.
 */
#include "platform/chunked.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

using namespace std::string_literals;

// Reads everything the chunked stream yields until it reports its end.
std::string drain(const std::string& wire, size_t chunk = 0) {
    MemoryStream source(wire, chunk);
    ChunkedStream stream(source);
    std::string out;
    char buffer[7];
    try {
        // The loop ends only by an exception.
        for (;;) out.append(buffer, stream.read(buffer, sizeof buffer));
    } catch (const SocketException& error) {
        EXPECT_EQ(error.message(), "SocketEx.receive() error.");
    }
    return out;
}

TEST(ChunkedStreamTest, YieldsTheDataOfEveryChunk) {
    struct Case {
        const char* name;
        std::string wire;
        std::string data;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"upper-case hex and an extension", "A;name=x\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"bare LF line ends", "3\nabc\n0\n\n", "abc"},
        {"binary data with CR LF inside", "4\r\n\r\n\0\xFF\r\n0\r\n\r\n"s, "\r\n\0\xFF"s},
        {"connection closes inside a chunk", "8\r\nabc", "abc"},
        {"size that is no hex", "zz\r\nabc\r\n", ""},
        {"data not followed by its line end", "3\r\nabcX\r\n3\r\ndef\r\n", "abc"},
        {"size beyond 64 bits", "11111111111111111\r\nabc", ""},
    };
    for (const auto& c : cases) {
        // The first piece of a garbled stream is kept, as in "abc" before the bad line end, but no
        // byte of it is.
        EXPECT_EQ(drain(c.wire), c.data) << c.name;
        EXPECT_EQ(drain(c.wire, 1), c.data) << c.name << " (byte by byte)";
    }
}

TEST(ChunkedStreamTest, ExactReadsSpanChunks) {
    MemoryStream source("2\r\n\x01\x02\r\n2\r\n\x03\x04\r\n0\r\n\r\n");
    ChunkedStream stream(source);
    // Four bytes from two chunks are read as one value, low byte first: 01 02 03 04 gives
    // 0x04030201.
    EXPECT_EQ(stream.readUint32(), 0x04030201u);
    // After the zero-size chunk, even a single byte is not available.
    EXPECT_THROW(stream.readByte(), SocketException);
}

}  // namespace
