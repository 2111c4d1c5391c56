/*
 * Checks SocketStream's buffering over a socket, and MemoryStream's integers, lines and limits.
 * ScriptedSocket stands in for an OS socket: it hands out queued strings, split to the caller's
 * size, and takes at most 3 bytes per send. Tests can therefore count the stream's receives and
 * watch writes loop over short sends. A failure is scripted as a "fail" entry or by setting
 * failSends, and each returns -1.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "http/tools.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace {

// A socket without an OS handle that hands out scripted receives and records
// its sends, so a test can see how many receives a stream makes.
class ScriptedSocket : public Socket {
public:
    explicit ScriptedSocket(std::deque<std::string> receives) : receives_(std::move(receives)) {}
    // Counts every call, including those that return 0 or -1.
    int receiveCalls = 0;
    std::string sent;
    bool failSends = false;

    std::ptrdiff_t receive(char* buffer, size_t size) override {
        ++receiveCalls;
        // An empty queue reads as the peer's end.
        if (receives_.empty()) return 0;
        std::string& next = receives_.front();
        // A "fail" entry is never removed, so every later receive fails too.
        if (next == "fail") return -1;
        // A string longer than the request is handed out over several receives, its front erased
        // each time.
        size_t count = std::min(size, next.size());
        std::memcpy(buffer, next.data(), count);
        next.erase(0, count);
        if (next.empty()) receives_.pop_front();
        return static_cast<std::ptrdiff_t>(count);
    }
    std::ptrdiff_t send(const char* data, size_t size) override {
        if (failSends) return -1;
        size_t count = std::min<size_t>(size, 3);  // a short send each time
        sent.append(data, count);
        return static_cast<std::ptrdiff_t>(count);
    }

private:
    std::deque<std::string> receives_;
};

TEST(SocketStreamTest, ServesAHeadByteByByteFromOneReceiveAndTheBodyFromTheSameBuffer) {
    ScriptedSocket socket({"GET / HTTP/1.1\r\nHost: h\r\n\r\nBODY", "MORE"});
    SocketStream stream(socket);
    EXPECT_EQ(readLine(stream, kMaxLineLength), "GET / HTTP/1.1");
    EXPECT_EQ(readLine(stream, kMaxLineLength), "Host: h");
    EXPECT_EQ(readLine(stream, kMaxLineLength), "");
    // The 31-byte head and "BODY" all came from one receive, so the lines were read from the
    // stream's buffer.
    EXPECT_EQ(socket.receiveCalls, 1);
    // "BODY" is still buffered; only "MO" needs the second receive.
    EXPECT_EQ(stream.readExact(6), "BODYMO");
    EXPECT_EQ(socket.receiveCalls, 2);
    char rest[8];
    // The 2 bytes left are served, then the empty queue gives the end.
    EXPECT_EQ(stream.read(rest, sizeof rest), 2u);
    EXPECT_EQ(stream.read(rest, sizeof rest), 0u);  // the peer's end
}

TEST(SocketStreamTest, ALargeReadWithAnEmptyBufferGoesStraightToTheSocket) {
    std::string big(5000, 'q');
    ScriptedSocket socket({big});
    SocketStream stream(socket);
    std::string into(8192, '\0');
    // With nothing buffered, all 5000 bytes come back from a single read call.
    EXPECT_EQ(stream.read(into.data(), into.size()), big.size());
    EXPECT_EQ(into.substr(0, big.size()), big);
}

TEST(SocketStreamTest, TurnsFailedReceivesAndSendsIntoStreamErrors) {
    ScriptedSocket socket({"fail"});
    SocketStream stream(socket);
    // The -1 receive becomes a ReadException, and the -1 send a WriteException.
    EXPECT_THROW(stream.readByte(), ReadException);
    socket.failSends = true;
    EXPECT_THROW(stream.write("x"), WriteException);
}

TEST(SocketStreamTest, WritesEveryByteThroughShortSends) {
    ScriptedSocket socket({});
    SocketStream stream(socket);
    // At 3 bytes per send, the 10 bytes need four sends, and the formatted text follows with
    // nothing lost or repeated.
    stream.write("0123456789");
    stream.writeFormat("%s=%d;", "n", 42);
    EXPECT_EQ(socket.sent, "0123456789n=42;");
}

TEST(StreamTest, ReadsAndWritesLittleEndianIntegers) {
    MemoryStream stream(std::string("\x34\x12\x78\x56\x34\x12\xff", 7), 1);
    // Low byte first: 34 12 reads as 0x1234 and 78 56 34 12 as 0x12345678; after 0xff no bytes
    // remain, so the 2-byte read fails.
    EXPECT_EQ(stream.readUint16(), 0x1234);
    EXPECT_EQ(stream.readUint32(), 0x12345678u);
    EXPECT_EQ(stream.readByte(), 0xff);
    EXPECT_THROW(stream.readUint16(), ReadException);
    MemoryStream out;
    // Written low byte first as well: 0xBEEF becomes EF BE.
    out.writeUint16(0xBEEF);
    out.writeUint32(0x01020304);
    EXPECT_EQ(out.output(), std::string("\xef\xbe\x04\x03\x02\x01", 6));
}

TEST(StreamTest, ReadLineAnyEndsLinesAtCrLfOrCrLf) {
    // CR, LF and CRLF each end one line, so "c\r\n" gives one line but "d\r\r" gives two, the
    // second empty.
    MemoryStream stream("a\rb\nc\r\nd\r\re", 1);
    const char* expected[] = {"a", "b", "c", "d", ""};
    for (const char* line : expected) EXPECT_EQ(stream.readLineAny(), line);
    EXPECT_EQ(stream.readByte(), 'e');  // the byte looked at after the last CR
}

TEST(StreamTest, ExactReadsAndWritesFailAtTheirLimits) {
    MemoryStream stream("abc", 1);
    EXPECT_EQ(stream.readExact(2), "ab");
    // Only "c" is left, so readExact(2) raises instead of returning 1 byte.
    EXPECT_THROW(stream.readExact(2), ReadException);
    MemoryStream out;
    // With a limit of 4, "abc" fits, but "de" would bring the total to 5 and raises.
    out.setWriteLimit(4);
    out.write("abc");
    EXPECT_THROW(out.write("de"), WriteException);
}

}  // namespace
