// Reading and writing whole HTTP messages: the start line, the header map and
// the body, as the proxy relays them in both directions.
#include <algorithm>

#include "http/http.h"
#include "http/body_framing.h"
#include "http/tools.h"
#include "platform/conv.h"
#include "platform/regex.h"
#include "platform/stream.h"

namespace {

// Block size of a body read to the end of the stream.
constexpr size_t kBodyBlockSize = 64 * 1024;
// A declared body up to this size is allocated at once; a larger one grows as
// its bytes arrive, so a peer that names a huge length and sends little cannot
// make us commit that much memory up front.
constexpr uint32_t kMaxUpfrontBodySize = 16u * 1024 * 1024;


// Grows the body by at most kMaxUpfrontBodySize at a time: one exact read for
// any ordinary body.
void readDeclaredBody(Stream& stream, uint64_t length, std::string& body) {
    while (body.size() < length) {
        size_t done = body.size();
        size_t step = static_cast<size_t>(std::min<uint64_t>(kMaxUpfrontBodySize, length - done));
        body.resize(done + step);
        stream.readExact(body.data() + done, step);
    }
}

void readBody(Stream& stream, const BodyFraming& framing, std::string& body) {
    switch (framing.kind) {
        case BodyFraming::Kind::kLength:
            readDeclaredBody(stream, framing.length, body);
            return;
        case BodyFraming::Kind::kToClose:
            readBodyToEnd(stream, body);
            return;
        case BodyFraming::Kind::kNone:
        case BodyFraming::Kind::kBodiless:
            return;
    }
}

}  // namespace

void readHeaderLines(Stream& stream, HeaderMap& headers, const char* invalidMessage) {
    static const Regex headerLine("([^:]+):(.*)");
    for (;;) {
        std::string line = readLine(stream, kMaxLineLength);
        if (line.empty()) return;
        RegexMatch match;
        if (!headerLine.search(line, match)) throw HttpException(invalidMessage);
        headers[trim(match.group(1))] = trim(match.group(2));
    }
}

size_t readOrEnd(Stream& stream, char* buffer, size_t size, BodyEnd end) {
    try {
        return stream.read(buffer, size);
    } catch (const ConnectionClosedException&) {
        return 0;
    } catch (const SocketException&) {
        if (end == BodyEnd::kOrderlyCloseOnly) throw;
        return 0;
    }
}

bool readBodyToEnd(Stream& stream, std::string& body, size_t limit, BodyEnd end) {
    for (;;) {
        size_t done = body.size();
        body.resize(done + kBodyBlockSize);
        size_t got = 0;
        try {
            got = readOrEnd(stream, body.data() + done, kBodyBlockSize, end);
        } catch (...) {
            body.resize(done);
            throw;
        }
        body.resize(done + got);
        if (got == 0) return true;
        if (body.size() > limit) return false;
    }
}

void httpGetHead(Stream& stream, std::string& startLine, HeaderMap& headers) {
    startLine.clear();
    headers.clear();
    startLine = readLine(stream, kMaxLineLength);
    readHeaderLines(stream, headers, "httpGetRaw() Invalid HTTP header.");
}

void httpGetRaw(Stream& stream, std::string& startLine, HeaderMap& headers, std::string& body) {
    body.clear();
    httpGetHead(stream, startLine, headers);
    readBody(stream, bodyFraming(startLine, headers), body);
    headers[kContentLength] = std::to_string(body.size());
}

std::string formatHead(const std::string& startLine, const HeaderMap& headers) {
    std::string head = startLine + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

void httpWriteRaw(Stream& stream, const std::string& startLine, HeaderMap& headers, const std::string& body) {
    headers[kContentLength] = std::to_string(body.size());
    stream.write(formatHead(startLine, headers) + body);
}
