#include "http/http_get.h"

#include "http/http.h"
#include "http/tools.h"
#include "platform/byte_blocks.h"
#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/inflate.h"
#include "platform/memory_budget.h"
#include "platform/status_line.h"
#include "platform/stream.h"
#include "platform/text_scan.h"
#include "tovix/socket.h"

using text_scan::BracketedAddress;
using text_scan::bracketedAddressAt;
using text_scan::isDigit;
using text_scan::lineEnd;
using text_scan::runEnd;
using text_scan::takesAnyButLf;

namespace {

constexpr uint16_t kDefaultHttpPort = 80;
constexpr uint32_t kStatusOk = 200;

// Shuts the download's connection down in both directions and closes it (the
// close does both, once), however httpGet is left.
class ConnectionCloser {
public:
    explicit ConnectionCloser(Socket& socket) : socket_(socket) {}
    ~ConnectionCloser() { socket_.close(); }
    ConnectionCloser(const ConnectionCloser&) = delete;
    ConnectionCloser& operator=(const ConnectionCloser&) = delete;

private:
    Socket& socket_;
};

void sendRequest(Stream& stream, const HttpUrl& url) {
    stream.writeFormat("GET %s HTTP/1.0\r\n", url.path.c_str());
    stream.write("Accept-Encoding: gzip\r\n");
    stream.write("User-Agent: Mozilla/4.0 (Tovix)\r\n");
    stream.writeFormat("Host: %s\r\n", formatHostPort(url.host, url.port).c_str());
    stream.write("Connection: close\r\n");
    stream.write("\r\n");
}

uint32_t readStatusCode(Stream& stream, size_t& usedBytes) {
    std::string line = readLine(stream, kMaxLineLength);
    usedBytes = line.size() + 2;
    std::optional<std::string_view> code = matchStatusLine(line);
    if (!code) throw HttpException("httpGet() Invalid HTTP header. (1)");
    return toUint32(std::string(*code));
}

// The download's own reading: the last line named exactly "Content-Encoding"
// (byte for byte, as the download has always matched it) decides.
bool isGzipEncoded(const HeaderFields& headers) {
    const std::string* encoding = nullptr;
    for (const HeaderField& field : headers) {
        if (field.name == "Content-Encoding") encoding = &field.value;
    }
    return encoding != nullptr && encoding->find("gzip") != std::string::npos;
}

// Inflates the deflate data behind the gzip header, its blocks charged to
// `room`; the trailer (CRC-32 and length) and anything after the deflate
// stream's end are not looked at.
std::string gunzip(const std::string& body, MemoryReservation& room) {
    uint32_t offset = checkGzipHeader(body);
    try {
        return inflateBytes(body.data() + offset, body.size() - offset, DeflateWrapper::kRaw, kMaxInflatedSize, &room);
    } catch (const ZlibException&) {
        throw HttpException("httpGet() uncompress error.");
    }
}

// Reads the gzip header byte by byte; any position beyond the data is an error.
class GzipHeaderCursor {
public:
    explicit GzipHeaderCursor(const std::string& data) : data_(data) {}

    uint8_t byteAt(uint32_t position) const {
        if (position >= data_.size()) throw truncated();
        return static_cast<uint8_t>(data_[position]);
    }
    uint32_t position() const { return position_; }
    void moveTo(uint64_t position) {
        if (position > data_.size()) throw truncated();
        position_ = static_cast<uint32_t>(position);
    }
    void skipZeroTerminated() {
        while (byteAt(position_) != 0) ++position_;
        ++position_;
    }

private:
    static HttpException truncated() { return HttpException("checkGzipHeader() gzip header error. (2)"); }

    const std::string& data_;
    uint32_t position_ = 0;
};

// The answer's field lines; a head past kMaxHeadBytes fails the download like
// any other broken answer.
void readAnswerFields(Stream& stream, HeaderFields& headers, size_t usedBytes) {
    try {
        readHeaderLines(stream, headers, "httpGet() Invalid HTTP header. (2)", HeadLimits{}, usedBytes);
    } catch (const HeadLimitException& error) {
        if (error.limit() != HeadLimit::kTooLarge) throw;
        throw HttpException("httpGet() HTTP header is too large.");
    }
}

// ":?([0-9]+)?(.+)" from `at`, tried in the order a backtracking search
// tries it: with the colon before without it, each with the longest port first
// and no port last; the first way that leaves the path a byte other than LF
// wins. The path then runs to the first LF or the end.
std::optional<HttpUrlParts> matchPortAndPath(std::string_view url, size_t at) {
    bool colon = at < url.size() && url[at] == ':';
    for (size_t portStart : {colon ? at + 1 : at, at}) {
        for (size_t portEnd = runEnd(url, portStart, isDigit);; --portEnd) {
            if (takesAnyButLf(url, portEnd)) {
                HttpUrlParts parts;
                if (portEnd > portStart) parts.port = url.substr(portStart, portEnd - portStart);
                parts.path = url.substr(portEnd, lineEnd(url, portEnd) - portEnd);
                return parts;
            }
            if (portEnd == portStart) break;
        }
        if (!colon) break;
    }
    return std::nullopt;
}

// The URL whose host starts at `hostStart`: a bracketed IPv6 address when the
// rest then fits, else the longest host that leaves the rest a match.
std::optional<HttpUrlParts> matchHttpUrlAt(std::string_view url, size_t hostStart) {
    if (std::optional<BracketedAddress> literal = bracketedAddressAt(url, hostStart)) {
        if (std::optional<HttpUrlParts> parts = matchPortAndPath(url, literal->end)) {
            parts->address = literal->address;
            return parts;
        }
    }
    size_t hostEnd = runEnd(url, hostStart, [](char c) { return c != ':' && c != '/'; });
    for (size_t end = hostEnd; end > hostStart; --end) {
        if (std::optional<HttpUrlParts> parts = matchPortAndPath(url, end)) {
            parts->host = url.substr(hostStart, end - hostStart);
            return parts;
        }
    }
    return std::nullopt;
}

// The room that the body's first block takes: its declared length when that
// is within the cap (the last "Content-Length" line, plain digits), else as
// ByteBlocks starts. Only memory follows from it: the body is read to the
// close whatever it declares.
size_t firstBlockFor(const HeaderFields& headers) {
    const std::string* declared = headers.last(kContentLength);
    if (declared == nullptr) return kMinByteBlock;
    try {
        uint64_t length = toUint64(*declared, kMaxInflatedSize);
        return length > 0 ? static_cast<size_t>(length) : kMinByteBlock;
    } catch (const Error&) {
        return kMinByteBlock;
    }
}

// The body after the head, to the close, inflated when it is gzip-encoded.
// Reading stops just past the cap, so a huge list never fills memory.
std::string readListBody(Stream& stream, uint32_t status, const HeaderFields& headers, MemoryReservation& room) {
    ByteBlocks blocks(&room, firstBlockFor(headers));
    if (!readBodyToEnd(stream, blocks, kMaxInflatedSize)) throw HttpException("httpGet() Body too long.");
    if (status != kStatusOk) throw HttpException(format("httpGet() HTTP response code %u.", status));
    std::string body = blocks.join();
    if (isGzipEncoded(headers)) return gunzip(body, room);
    return body;
}

}  // namespace

std::optional<HttpUrlParts> matchHttpUrl(std::string_view url) {
    return text_scan::searchAfter(url, "http://", [url](size_t hostStart) { return matchHttpUrlAt(url, hostStart); });
}

HttpUrl parseHttpUrl(const std::string& url) {
    std::optional<HttpUrlParts> parts = matchHttpUrl(url);
    if (!parts) throw HttpException("httpGet() Invalid URL.");
    HttpUrl result;
    result.host = parts->address ? *parts->address : *parts->host;
    result.port = parts->port ? toUint16(std::string(*parts->port)) : kDefaultHttpPort;
    result.path = parts->path;
    return result;
}

uint32_t checkGzipHeader(const std::string& body) {
    GzipHeaderCursor cursor(body);
    uint8_t id1 = cursor.byteAt(0);
    uint8_t id2 = cursor.byteAt(1);
    if (id1 != gzip::kId1 || id2 != gzip::kId2) throw HttpException("checkGzipHeader() gzip header error. (1)");
    uint8_t method = cursor.byteAt(2);
    uint8_t flags = cursor.byteAt(3);
    if (method != gzip::kMethodDeflate || (flags & gzip::kFlagsReserved) != 0) {
        throw HttpException("checkGzipHeader() gzip flag error.");
    }
    cursor.moveTo(gzip::kFixedHeaderSize);
    if (flags & gzip::kFlagExtra) {
        uint32_t at = cursor.position();
        uint32_t length = cursor.byteAt(at) | (uint32_t{cursor.byteAt(at + 1)} << 8);
        cursor.moveTo(uint64_t{at} + 2 + length);
    }
    if (flags & gzip::kFlagName) cursor.skipZeroTerminated();
    if (flags & gzip::kFlagComment) cursor.skipZeroTerminated();
    if (flags & gzip::kFlagHeaderCrc) cursor.moveTo(uint64_t{cursor.position()} + 2);
    return cursor.position();
}

std::string httpGet(const std::string& url, MemoryReservation& room) {
    HttpUrl parts = parseHttpUrl(url);
    // A YP that stays silent (or never accepts) is dropped like a broken one.
    std::unique_ptr<TcpSocketEx> socket = connectTcp(parts.host, parts.port, kHttpGetTimeoutMs);
    ConnectionCloser closer(*socket);
    SocketStream stream(*socket);

    sendRequest(stream, parts);
    size_t headBytes = 0;
    uint32_t status = readStatusCode(stream, headBytes);
    HeaderFields headers;
    readAnswerFields(stream, headers, headBytes);
    try {
        return readListBody(stream, status, headers, room);
    } catch (const MemoryBudgetException&) {
        throw HttpException("httpGet() No memory left for the list.");
    }
}
