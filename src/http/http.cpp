// Reading and writing whole HTTP messages: the start line, the header map and
// the body, as the proxy relays them in both directions.
#include <algorithm>

#include "http/http.h"
#include "http/tools.h"
#include "platform/conv.h"
#include "platform/regex.h"
#include "platform/stream.h"

namespace {

// Block size of a body read to the end of the stream.
constexpr size_t kBodyBlockSize = 4096;
// A declared body up to this size is allocated at once; a larger one grows as
// its bytes arrive, so a peer that names a huge length and sends little cannot
// make us commit that much memory up front.
constexpr uint32_t kMaxUpfrontBodySize = 16u * 1024 * 1024;

const char kContentLength[] = "Content-Length";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Only POST requests and responses carry a body.
bool carriesBody(const std::string& startLine) {
    return startsWith(startLine, "POST") || startsWith(startLine, "HTTP");
}

// Grows the body by at most kMaxUpfrontBodySize at a time: one exact read for
// any ordinary body.
void readDeclaredBody(Stream& stream, uint32_t length, std::string& body) {
    while (body.size() < length) {
        size_t done = body.size();
        size_t step = std::min<size_t>(kMaxUpfrontBodySize, length - done);
        body.resize(done + step);
        stream.readExact(body.data() + done, step);
    }
}

void readBody(Stream& stream, const HeaderMap& headers, std::string& body) {
    auto declared = headers.find(kContentLength);
    if (declared != headers.end()) {
        readDeclaredBody(stream, toUint32(declared->second), body);
    } else {
        readBodyToEnd(stream, body);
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

void readBodyToEnd(Stream& stream, std::string& body) {
    char block[kBodyBlockSize];
    try {
        for (;;) {
            size_t got = stream.read(block, sizeof block);
            if (got == 0) return;
            body.append(block, got);
        }
    } catch (const SocketException&) {
    }
}

void httpGetRaw(Stream& stream, std::string& startLine, HeaderMap& headers, std::string& body) {
    startLine.clear();
    headers.clear();
    body.clear();
    startLine = readLine(stream, kMaxLineLength);
    readHeaderLines(stream, headers, "httpGetRaw() Invalid HTTP header.");
    if (carriesBody(startLine)) readBody(stream, headers, body);
    headers[kContentLength] = std::to_string(body.size());
}

void httpWriteRaw(Stream& stream, const std::string& startLine, HeaderMap& headers, const std::string& body) {
    stream.write(startLine + "\r\n");
    headers[kContentLength] = std::to_string(body.size());
    for (const auto& [name, value] : headers) stream.write(name + ": " + value + "\r\n");
    stream.write("\r\n");
    stream.write(body);
}
