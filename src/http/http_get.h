// The steps of the YP download (httpGet, declared in http/http.h) that are
// worth naming on their own: splitting an http URL into host, port and path,
// and the layout of the gzip member header that precedes a gzip-encoded body.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// gzip member header (RFC 1952): ID1 ID2 CM FLG MTIME(4) XFL OS, then the
// optional parts that FLG announces, in this order: extra field (2-byte
// little-endian length and that many bytes), file name and comment (each up to
// a zero byte), header CRC (2 bytes).
namespace gzip {
constexpr uint8_t kId1 = 0x1F;
constexpr uint8_t kId2 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint32_t kFixedHeaderSize = 10;
constexpr uint8_t kFlagText = 0x01;  // ignored
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;
}  // namespace gzip

// Where an http URL points. The port is 80 when the URL names none.
struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path;  // at least one byte; sent as the request target
};

// The parts of an http URL as matchHttpUrl finds them, parts of the URL.
// Exactly one of `address` and `host` is set.
struct HttpUrlParts {
    std::optional<std::string_view> address;  // an IPv6 address that came in brackets
    std::optional<std::string_view> host;     // any other host: one or more bytes, no ':' or '/'
    std::optional<std::string_view> port;     // one or more digits
    std::string_view path;                    // one or more bytes, no LF
};

// Splits `url` as the pattern
//   http://(?:\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\]|([^:/]+)):?([0-9]+)?(.+)
// searches it (leftmost, backtracking): at the first "http://" where it
// matches, a bracketed IPv6 address if the rest then fits, else the longest
// host that leaves room for the rest; the colon and the port are taken when
// the path still gets at least one byte. So "http://h:80" is host "h", port
// "8" and path "0", and "http://host" is host "hos" and path "t".
std::optional<HttpUrlParts> matchHttpUrl(std::string_view url);

// The URL's host, port (80 when it names none) and path, by matchHttpUrl.
// HttpException "httpGet() Invalid URL." when it does not match;
// ConvOverflowError for a port above 65535.
HttpUrl parseHttpUrl(const std::string& url);
