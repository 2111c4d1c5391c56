// Fuzzes httpGetRaw over bytes in memory, then writes what it read back with
// httpWriteRaw and reads that again: the relay must hand on what it was given.
// The reader must also take exactly the message's bytes: the head up to its
// blank line, then the body.
// Input: byte 0 bit 0 asks for byte-by-byte reads; the rest is the message.
// Accepted errors: HttpException "httpGetRaw() Invalid HTTP header.",
// StreamException "readLine() Line is too long.", ReadException (the bytes
// ran out), ConvError and ConvOverflowError (a bad Content-Length). Anything
// else aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/http.h"
#include "http/tools.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

const char kDriver[] = "http_message";

struct Message {
    std::string startLine;
    HeaderMap headers;
    std::string body;
};

bool carriesBody(const std::string& startLine) {
    return fuzz::startsWith(startLine, "POST") || fuzz::startsWith(startLine, "HTTP");
}

void checkMessage(const Message& message) {
    auto length = message.headers.find("Content-Length");
    fuzz::expect(length != message.headers.end() && length->second == std::to_string(message.body.size()), kDriver,
                 "Content-Length does not give the body's length");
    fuzz::expect(message.startLine.size() < kMaxLineLength, kDriver, "a start line beyond the line limit");
    fuzz::expect(carriesBody(message.startLine) || message.body.empty(), kDriver,
                 "a body read for a start line that carries none");
    for (const auto& [name, value] : message.headers) {
        fuzz::expect(!name.empty() && name.find(':') == std::string::npos, kDriver,
                     "a header name that is empty or holds a colon: " + name);
        fuzz::expect(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos, kDriver,
                     "a header with a line feed");
    }
}

// Writing a message adds ": " and CR LF to each line; the copy can only be
// read again when every line still fits the limit. An empty value is written
// as "name: " and read back as one space (the reader keeps a lone blank), so
// such messages do not come back unchanged by design.
bool survivesRewrite(const Message& message) {
    if (message.startLine.size() + 1 >= kMaxLineLength) return false;
    for (const auto& [name, value] : message.headers) {
        if (value.empty() || name.size() + value.size() + 3 >= kMaxLineLength) return false;
    }
    return true;
}

void checkRewrite(Message& message) {
    MemoryStream written;
    httpWriteRaw(written, message.startLine, message.headers, message.body);
    MemoryStream copy(written.output());
    Message again;
    httpGetRaw(copy, again.startLine, again.headers, again.body);
    fuzz::expect(again.startLine == message.startLine, kDriver, "the start line changed on the way through");
    fuzz::expect(again.headers == message.headers, kDriver, "the headers changed on the way through");
    fuzz::expect(again.body == message.body, kDriver, "the body changed on the way through");
    fuzz::expect(copy.remaining() == 0, kDriver, "bytes left over after the copy");
}

bool endsWith(const std::string& text, size_t end, std::string_view suffix) {
    return end >= suffix.size() && text.compare(end - suffix.size(), suffix.size(), suffix) == 0;
}

// The reader stops right after the blank line that ends the head, or after
// the declared body; a body without a declared length takes everything.
void checkPosition(const std::string& input, size_t end, const Message& message) {
    size_t head = end - message.body.size();
    fuzz::expect(endsWith(input, head, "\n\n") || endsWith(input, head, "\n\r\n"), kDriver,
                 "the head does not end at a blank line");
    fuzz::expect(input.compare(head, message.body.size(), message.body) == 0, kDriver,
                 "the body is not the bytes after the head");
}

void readMessage(const std::string& input, size_t chunk) {
    MemoryStream stream(input, chunk);
    Message message;
    try {
        httpGetRaw(stream, message.startLine, message.headers, message.body);
    } catch (const HttpException& error) {
        fuzz::expectMessage(kDriver, error, {"httpGetRaw() Invalid HTTP header."});
        return;
    } catch (const ReadException&) {
        return;
    } catch (const StreamException& error) {
        fuzz::expectMessage(kDriver, error, {"readLine() Line is too long."});
        return;
    } catch (const ConvOverflowError&) {
        return;
    } catch (const ConvError&) {
        return;
    }
    checkMessage(message);
    checkPosition(input, input.size() - stream.remaining(), message);
    if (survivesRewrite(message)) checkRewrite(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::guard(kDriver, [&] { readMessage(input, (data[0] & 1) ? 1 : 0); });
    return 0;
}
