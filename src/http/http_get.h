// The steps of the YP download (httpGet, declared in http/http.h) that are
// worth naming on their own: splitting an http URL into host, port and path,
// and the layout of the gzip member header that precedes a gzip-encoded body.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <string>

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

// Splits `url` by the pattern "http://([^:/]+):?([0-9]+)?(.+)" (unanchored,
// backtracking, so the path always takes at least one byte). HttpException
// "httpGet() Invalid URL." when it does not match; ConvOverflowError for a port
// above 65535.
HttpUrl parseHttpUrl(const std::string& url);
