#include "http/http_get.h"

#include "http/http.h"
#include "http/tools.h"
#include "platform/byte_blocks.h"
#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/inflate.h"
#include "platform/memory_budget.h"
#include "platform/regex.h"
#include "platform/stream.h"
#include "tovix/socket.h"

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
    static const Regex statusPattern("HTTP/[0-9.]+ ([0-9]+) .*");
    RegexMatch match;
    std::string line = readLine(stream, kMaxLineLength);
    usedBytes = line.size() + 2;
    if (!statusPattern.search(line, match)) {
        throw HttpException("httpGet() Invalid HTTP header. (1)");
    }
    return toUint32(match.group(1));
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

HttpUrl parseHttpUrl(const std::string& url) {
    // Groups: 1 an IPv6 address in brackets, 2 any other host, 3 port, 4 path.
    static const Regex urlPattern("http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^:/]+)):?([0-9]+)?(.+)");
    RegexMatch match;
    if (!urlPattern.search(url, match)) throw HttpException("httpGet() Invalid URL.");
    HttpUrl parts;
    parts.host = match.present(1) ? match.group(1) : match.group(2);
    parts.port = match.present(3) ? toUint16(match.group(3)) : kDefaultHttpPort;
    parts.path = match.group(4);
    return parts;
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
