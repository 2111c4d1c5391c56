/*
 * Tests for httpGetRaw and httpWriteRaw on in-memory streams. The read tests feed a table of
 * messages, each whole and then one byte at a time, and check four things: the start line, the
 * full header map, the body, and how many bytes stay unread. Failing input is judged by the kind
 * and text of the exception. The write tests check three things: the head and body go out in one
 * write with Content-Length set to the body's size, a message that was read relays with its actual
 * length, and a failed write reaches the caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "http/http.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

// Bytes in memory that end the way a checked socket does: a read at the end
// raises SocketException. Every write is kept as a piece of its own.
class SocketLikeStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    // Each writeAll call adds one entry, so a test can count the writes a message took and see
    // where they split.
    std::vector<std::string> writes;

protected:
    size_t readSome(char* buffer, size_t size) override {
        size_t got = MemoryStream::readSome(buffer, size);
        // At the end of the bytes a read throws instead of returning 0. The "to the end" cases
        // show that httpGetRaw ends a body that has no length at this exception, while a head or a
        // declared body cut short passes the exception on.
        if (got == 0) throw SocketException("SocketEx.receive() error.", 0);
        return got;
    }
    void writeAll(const char* data, size_t size) override {
        writes.emplace_back(data, size);
        MemoryStream::writeAll(data, size);
    }
};

struct Message {
    std::string startLine;
    HeaderMap headers;
    std::string body;
};

Message readMessage(Stream& stream) {
    Message message;
    httpGetRaw(stream, message.startLine, message.headers, message.body);
    return message;
}

// The expected headers are compared as a whole map, so an extra or missing header fails the case,
// including the Content-Length that httpGetRaw always adds.
struct ReadCase {
    const char* name;
    std::string input;
    std::string startLine;
    HeaderMap headers;
    std::string body;
    size_t left;  // bytes still unread afterwards
};

// The cases show the body rule. GET, PUT and lower-case "post" get no body and Content-Length "0",
// whatever they declare. POST and answers with a Content-Length read that many bytes. Without a
// Content-Length they read to the end and store its count, so "to the end" gives "10". Only the
// exact spelling Content-Length counts, and "007" is stored as "7".
TEST(HttpGetRawTest, ReadsHeadAndBodyByTheBodyRule) {
    const ReadCase cases[] = {
        {"get without body", "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", "GET /a HTTP/1.1",
         {{"Accept", "*/*"}, {"Content-Length", "0"}, {"Host", "h"}}, "", 0},
        {"get ignores its declared body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "GET / HTTP/1.1",
         {{"Content-Length", "0"}}, "", 5},
        {"put ignores its declared body", "PUT / HTTP/1.1\nContent-Length: 2\n\nab", "PUT / HTTP/1.1",
         {{"Content-Length", "0"}}, "", 2},
        {"lower-case post has no body", "post / HTTP/1.1\r\n\r\nab", "post / HTTP/1.1",
         {{"Content-Length", "0"}}, "", 2},
        {"post by length", "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcXY", "POST /f HTTP/1.1",
         {{"Content-Length", "3"}}, "abc", 2},
        {"post to the end", "POST / HTTP/1.0\r\n\r\nto the end", "POST / HTTP/1.0",
         {{"Content-Length", "10"}}, "to the end", 0},
        {"answer to the end", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", "HTTP/1.0 200 OK",
         {{"Content-Length", "5"}, {"Server", "x"}}, "hello", 0},
        {"answer with an empty body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\nrest",
         "HTTP/1.1 204 No Content", {{"Content-Length", "0"}}, "", 4},
        {"lower-case length is not the length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello",
         "HTTP/1.1 200 OK", {{"Content-Length", "5"}, {"content-length", "2"}}, "hello", 0},
        {"leading zeros dropped", "HTTP/1.1 200 OK\r\nContent-Length: 007\r\n\r\n1234567", "HTTP/1.1 200 OK",
         {{"Content-Length", "7"}}, "1234567", 0},
        {"later line wins", "GET / HTTP/1.1\r\nX: 1\r\nX: 2\r\n\r\n", "GET / HTTP/1.1",
         {{"Content-Length", "0"}, {"X", "2"}}, "", 0},
        {"header splitting and trimming",
         "GET / HTTP/1.1\r\n name :value\r\n::a:b\r\nEmpty:\r\nUrl: http://x:80/\r\nPad:  v  \r\n\r\n",
         "GET / HTTP/1.1",
         {{"Content-Length", "0"}, {"Empty", ""}, {"Pad", "v  "}, {"Url", "http://x:80/"}, {"a", "b"},
          {"name ", "value"}},
         "", 0},
        {"empty start line", "\r\n\r\n", "", {{"Content-Length", "0"}}, "", 0},
    };
    for (const auto& c : cases) {
        // With chunk 0 the whole input is held at once.
        for (size_t chunk : {0, 1}) {  // 1: the bytes drip in one at a time
            SocketLikeStream stream(c.input, chunk);
            Message message = readMessage(stream);
            EXPECT_EQ(message.startLine, c.startLine) << c.name;
            EXPECT_EQ(message.headers, c.headers) << c.name;
            EXPECT_EQ(message.body, c.body) << c.name;
            // This shows nothing past the message is consumed. For "post by length", 5 bytes
            // follow the head, 3 become the body and "XY" stays, so 2 remain.
            EXPECT_EQ(stream.remaining(), c.left) << c.name;
        }
    }
}

TEST(HttpGetRawTest, ReadsToTheEndOfAPlainStreamToo) {
    // A plain MemoryStream has no end exception. Chunks of 7 bytes split the 10000-byte body
    // unevenly, and its end still ends a body with no length.
    MemoryStream stream("HTTP/1.0 200 OK\r\n\r\n" + std::string(10000, 'z'), 7);
    EXPECT_EQ(readMessage(stream).body, std::string(10000, 'z'));
}

// The kind and message of what httpGetRaw throws for `input`.
std::string failureOf(const std::string& input) {
    SocketLikeStream stream(input);
    try {
        readMessage(stream);
    } catch (const HttpException& error) {
        return "HttpException: " + error.message();
    } catch (const ConvOverflowError& error) {
        return "ConvOverflowError: " + error.message();
    } catch (const ConvError& error) {
        return "ConvError: " + error.message();
    } catch (const SocketException& error) {
        return "SocketException: " + error.message();
    } catch (const StreamException& error) {
        return "StreamException: " + error.message();
    }
    // Reached only if httpGetRaw returns normally.
    return "nothing";
}

TEST(HttpGetRawTest, RefusesWhatItCannotRead) {
    const std::string answer = "HTTP/1.1 200 OK\r\n";
    // A value is not trimmed at its end, so "3 " fails conversion, and an empty or negative length
    // fails too. 2^63 overflows, while 2^63-1 is accepted and fails only when the short body runs
    // out. "X: " with 4093 bytes makes a 4096-byte line, which reaches the line limit.
    const std::pair<std::string, std::string> cases[] = {
        {"GET / HTTP/1.1\r\nword\r\n\r\n", "HttpException: httpGetRaw() Invalid HTTP header."},
        {"GET / HTTP/1.1\r\n::\r\n\r\n", "HttpException: httpGetRaw() Invalid HTTP header."},
        {answer + "Content-Length: 3 \r\n\r\nabc", "ConvError: conversion 3 "},
        {answer + "Content-Length:\r\n\r\n", "ConvError: conversion "},
        {answer + "Content-Length: -1\r\n\r\n", "ConvError: conversion -1"},
        {answer + "Content-Length: 9223372036854775808\r\n\r\n",
         "ConvOverflowError: Error: overflow 9223372036854775808"},
        {"GET / HTTP/1.1\r\nHost: h\r\n", "SocketException: SocketEx.receive() error."},
        {answer + "Content-Length: 10\r\n\r\nshort", "SocketException: SocketEx.receive() error."},
        // A huge declared length fails at the stream's end, without taking it all first.
        {answer + "Content-Length: 9223372036854775807\r\n\r\nshort", "SocketException: SocketEx.receive() error."},
        {"GET / HTTP/1.1\r\nX: " + std::string(4093, 'v') + "\r\n\r\n",
         "StreamException: readLine() Line is too long."},
        {std::string(4096, 'G') + "\r\n\r\n", "StreamException: readLine() Line is too long."},
    };
    // Only the first 60 bytes of an input are printed, so the 4 KiB cases stay readable.
    for (const auto& [input, expected] : cases) EXPECT_EQ(failureOf(input), expected) << input.substr(0, 60);
}

TEST(HttpGetRawTest, ReadsADeclaredBodyLargerThanOneAllocationStep) {
    std::string body(20u * 1024 * 1024 + 3, 'b');
    // A different last byte shows if the tail was cut or shifted.
    body.back() = 'e';
    MemoryStream stream("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(readMessage(stream).body, body);
    EXPECT_EQ(stream.remaining(), 0u);
}

TEST(HttpWriteRawTest, WritesTheHeadWithTheBodysLengthAndTheBodyInOneWrite) {
    struct Case {
        HeaderMap headers;
        std::string body;
        std::vector<std::string> pieces;
    } cases[] = {
        {{{"Host", "h"}, {"Content-Length", "99"}, {"Empty", ""}},
         "abc",
         {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nEmpty: \r\nHost: h\r\n\r\nabc"}},
        {{}, "", {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}},
    };
    for (auto& c : cases) {
        SocketLikeStream stream;
        // The caller's Content-Length of "99" is replaced by 3. Headers are written in name order,
        // and an empty value still gets its ": ".
        httpWriteRaw(stream, "POST /x HTTP/1.1", c.headers, c.body);
        EXPECT_EQ(stream.writes, c.pieces);
        // httpWriteRaw changes the caller's map, leaving Content-Length equal to the body's size.
        EXPECT_EQ(c.headers["Content-Length"], std::to_string(c.body.size()));
    }
}

// The relay keeps a lower-case content-length beside the real one, and rewrites bare LF heads with
// CR LF. It drops a GET's body and passes a chunked body on as raw bytes with its length of 13.
TEST(HttpWriteRawTest, RelaysWhatItReadWithTheActualLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 2\r\n\r\nhello"},
        {"GET /a HTTP/1.1\nB: 2\nA: 1\nContent-Length: 5\n\nabcde",
         "GET /a HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& [input, output] : cases) {
        SocketLikeStream in(input);
        Message message = readMessage(in);
        MemoryStream out;
        httpWriteRaw(out, message.startLine, message.headers, message.body);
        EXPECT_EQ(out.output(), output);
    }
}

TEST(HttpWriteRawTest, PassesAFailedWriteOn) {
    MemoryStream stream;
    // With a limit of 10 bytes even the head cannot be written.
    stream.setWriteLimit(10);
    HeaderMap headers;
    EXPECT_THROW(httpWriteRaw(stream, "HTTP/1.1 200 OK", headers, "body"), WriteException);
}

}  // namespace
