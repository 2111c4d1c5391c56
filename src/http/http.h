// HTTP messages for the proxy and the YP download: reading and writing a whole
// message (start line, header map, body held in memory) on a stream, and
// fetching an http URL with gzip decoding. Nothing here is shared between
// threads; each call owns its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/errors.h"

class Stream;

// Errors that the HTTP routines detect themselves.
class HttpException : public Exception {
public:
    using Exception::Exception;
};

// The header that frames a body by its length.
inline constexpr char kContentLength[] = "Content-Length";

// Header name to value, both byte strings; names are compared byte for byte and
// a later line replaces an earlier one of the same name. The iteration order
// carries no meaning.
using HeaderMap = std::map<std::string, std::string>;

// Reads one message head: the start line and the header lines up to the first
// empty line, which is consumed; nothing of the body is read. Both outputs are
// cleared first.
void httpGetHead(Stream& stream, std::string& startLine, HeaderMap& headers);

// Reads one whole message: its head, then a body as the body rule frames it
// (body_framing.h), held in memory. Always sets "Content-Length" to the body's
// length. The three outputs are cleared first.
void httpGetRaw(Stream& stream, std::string& startLine, HeaderMap& headers, std::string& body);

// A head as it goes on the wire: the start line, every header as
// "name: value" in the map's order, each ended by CR LF, then CR LF.
std::string formatHead(const std::string& startLine, const HeaderMap& headers);

// Writes the head (with "Content-Length" set to the body's length first) and
// the body, in one write.
void httpWriteRaw(Stream& stream, const std::string& startLine, HeaderMap& headers, const std::string& body);

// Reads header lines up to the first empty line (consumed). Each line splits at
// the first colon that follows a non-colon byte; name and value are trimmed and
// a later line replaces an earlier one. A line that does not split raises
// HttpException with `invalidMessage`.
void readHeaderLines(Stream& stream, HeaderMap& headers, const char* invalidMessage);

// What ends a body read to the end of its connection. The peer's orderly close
// always does. A reset or a time-out (a SocketException) either ends it too,
// with what has arrived (a YP download, as it always has), or fails, because
// the body is then cut short and must not be passed on as whole (the relay).
enum class BodyEnd { kAnySocketError, kOrderlyCloseOnly };

// Reads up to `size` bytes; the end of the body, as `end` has it, gives 0.
size_t readOrEnd(Stream& stream, char* buffer, size_t size, BodyEnd end = BodyEnd::kAnySocketError);

// Appends what the stream delivers until the end of the body (as readOrEnd
// sees it), but stops once more than `limit` bytes have arrived. True when the
// body ended within the limit.
bool readBodyToEnd(Stream& stream, std::string& body, size_t limit = SIZE_MAX,
                   BodyEnd end = BodyEnd::kAnySocketError);

// Downloads an http URL with one HTTP/1.0 GET on a new connection and returns
// the body, inflated when the server sent it gzip-encoded.
std::string httpGet(const std::string& url);

// Validates the gzip member header at the front of `body` and returns its
// length, the offset of the deflate data.
uint32_t checkGzipHeader(const std::string& body);

// Receive and send time-out of a YP download: a YP that stays silent this long
// is dropped like a broken connection.
constexpr int32_t kHttpGetTimeoutMs = 60000;
