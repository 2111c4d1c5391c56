// HTTP messages for the proxy and the YP download: reading a head within its
// limits and writing one, reading a body to its end, and fetching an http URL
// with gzip decoding. Nothing here is shared between
// threads; each call owns its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_fields.h"
#include "platform/errors.h"

class ByteBlocks;
class MemoryReservation;
class Stream;

// Errors that the HTTP routines detect themselves.
class HttpException : public Exception {
public:
    using Exception::Exception;
};

// The header that frames a body by its length.
inline constexpr char kContentLength[] = "Content-Length";

// The most bytes one head may take (start line, field lines and their line
// ends, the empty line): requests, answers, interim answers, trailers and the
// YP download alike.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// The most field lines in a client's request head.
constexpr size_t kMaxRequestFieldLines = 100;

// What a head reader allows: bytes in all, and field lines.
struct HeadLimits {
    size_t maxBytes = kMaxHeadBytes;
    size_t maxFieldLines = SIZE_MAX;
};

// The limit that a head broke.
enum class HeadLimit {
    kLongStartLine,  // a start line of kMaxLineLength bytes or more
    kLongFieldLine,  // a field line of kMaxLineLength bytes or more
    kTooLarge,       // more than HeadLimits::maxBytes in all
    kTooManyLines,   // more than HeadLimits::maxFieldLines field lines
};

// A head that breaks a limit. A line too long keeps readLine's own message.
class HeadLimitException : public StreamException {
public:
    HeadLimitException(const std::string& message, HeadLimit limit) : StreamException(message), limit_(limit) {}
    HeadLimit limit() const { return limit_; }

private:
    HeadLimit limit_;
};

// Reads one message head within `limits`: the start line and the field lines
// up to the first empty line, which is consumed; nothing of the body is read.
// Both outputs are cleared first. A field line that does not split raises
// HttpException "httpGetRaw() Invalid HTTP header.".
void httpGetHead(Stream& stream, std::string& startLine, HeaderFields& fields, const HeadLimits& limits = {});

// A head as it goes on the wire: the start line, every field as
// "name: value" in order, each ended by CR LF, then CR LF.
std::string formatHead(const std::string& startLine, const HeaderFields& fields);

// A field line's name and value before trimming, parts of the line.
struct HeaderLineParts {
    std::string_view name;   // one or more bytes, no colon; may hold an LF
    std::string_view value;  // up to the first LF after the colon, or the end
};

// Splits the line as the pattern "([^:]+):(.*)" searches it: the name runs
// from the first byte that is not a colon to the next colon. Nothing when no
// colon follows a non-colon byte.
std::optional<HeaderLineParts> splitHeaderLine(std::string_view line);

// Reads field lines up to the first empty line (consumed), appending them in
// order. Each line is split by splitHeaderLine; name and value are trimmed. A line that does not split raises HttpException
// with `invalidMessage`. `usedBytes` counts the head's bytes so far and grows
// by what is read; HeadLimitException past either of `limits`.
void readHeaderLines(Stream& stream, HeaderFields& fields, const char* invalidMessage,
                     const HeadLimits& limits = {}, size_t usedBytes = 0);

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
// The same into blocks, for a body whose size is not known ahead: no copy of
// what has arrived is made as it grows. MemoryBudgetException when the
// blocks' reservation cannot give the next block.
bool readBodyToEnd(Stream& stream, ByteBlocks& body, size_t limit = SIZE_MAX,
                   BodyEnd end = BodyEnd::kAnySocketError);

// Downloads an http URL with one HTTP/1.0 GET on a new connection and returns
// the body, inflated when the server sent it gzip-encoded. The memory that the
// body and its inflation take is charged to `room` before it is taken (see
// platform/byte_blocks.h): at most the list and a block or so for a plain one,
// the body and the inflated list for a gzip one. HttpException "httpGet() No
// memory left for the list." when `room` cannot give the next step.
std::string httpGet(const std::string& url, MemoryReservation& room);

// Validates the gzip member header at the front of `body` and returns its
// length, the offset of the deflate data.
uint32_t checkGzipHeader(const std::string& body);

// Receive and send time-out of a YP download: a YP that stays silent this long
// is dropped like a broken connection.
constexpr int32_t kHttpGetTimeoutMs = 60000;
