// Reading and writing HTTP message heads, as the proxy relays them in both
// directions and the YP download reads them, and reading a body to its end.
#include <algorithm>

#include "http/http.h"
#include "http/tools.h"
#include "platform/byte_blocks.h"
#include "platform/stream.h"
#include "platform/text_scan.h"

namespace {

// Block size of a body read to the end of the stream.
constexpr size_t kBodyBlockSize = 64 * 1024;

// One line of a head, its line end counted in `usedBytes`; HeadLimitException
// once the head grows past `limits.maxBytes`.
void readHeadLine(Stream& stream, const HeadLimits& limits, size_t& usedBytes, bool inStartLine, std::string& line) {
    // Chooses which limit an over-long line reports before reading, so the start line and the
    // field lines are told apart.
    HeadLimit tooLong = inStartLine ? HeadLimit::kLongStartLine : HeadLimit::kLongFieldLine;
    try {
        readLine(stream, kMaxLineLength, line);
    } catch (const LineTooLongException& error) {
        throw HeadLimitException(error.message(), tooLong);
    }
    // Each line costs two more bytes for its end. The total is checked only after the line is
    // read, so with 65500 bytes used and maxBytes 65536, a 40-byte line brings the count to 65542
    // and throws.
    usedBytes += line.size() + 2;
    if (usedBytes > limits.maxBytes) throw HeadLimitException("readHead() Head is too large.", HeadLimit::kTooLarge);
}

}  // namespace

std::optional<HeaderLineParts> splitHeaderLine(std::string_view line) {
    // Leading colons are skipped: "::a:b" gives name "a" and value "b".
    size_t nameStart = line.find_first_not_of(':');
    if (nameStart == std::string_view::npos) return std::nullopt;
    size_t colon = line.find(':', nameStart);
    if (colon == std::string_view::npos) return std::nullopt;
    size_t valueStart = colon + 1;
    return HeaderLineParts{line.substr(nameStart, colon - nameStart),
                           line.substr(valueStart, text_scan::lineEnd(line, valueStart) - valueStart)};
}

void readHeaderLines(Stream& stream, HeaderFields& fields, const char* invalidMessage, const HeadLimits& limits,
                     size_t usedBytes) {
    std::string line;
    for (size_t lines = 0;; ++lines) {
        readHeadLine(stream, limits, usedBytes, false, line);
        // The empty line returns before the count check, so a head with exactly maxFieldLines
        // field lines passes and the line after that throws.
        if (line.empty()) return;
        if (lines >= limits.maxFieldLines) throw HeadLimitException("readHead() Too many header lines.", HeadLimit::kTooManyLines);
        std::optional<HeaderLineParts> parts = splitHeaderLine(line);
        if (!parts) throw HttpException(invalidMessage);
        fields.add(std::string(trim(parts->name)), std::string(trim(parts->value)));
    }
}

size_t readOrEnd(Stream& stream, char* buffer, size_t size, BodyEnd end) {
    try {
        return stream.read(buffer, size);
    } catch (const ConnectionClosedException&) {
        // An orderly close ends the body whatever `end` is; only other socket errors depend on it.
        return 0;
    } catch (const SocketException&) {
        if (end == BodyEnd::kOrderlyCloseOnly) throw;
        return 0;
    }
}

bool readBodyToEnd(Stream& stream, std::string& body, size_t limit, BodyEnd end) {
    for (;;) {
        size_t done = body.size();
        // The string grows by a whole block and the stream writes straight into its tail, which
        // avoids a second buffer.
        body.resize(done + kBodyBlockSize);
        size_t got = 0;
        try {
            got = readOrEnd(stream, body.data() + done, kBodyBlockSize, end);
        } catch (...) {
            // Shrinks back on failure, so `body` keeps only the bytes that really arrived.
            body.resize(done);
            throw;
        }
        body.resize(done + got);
        if (got == 0) return true;
        // The limit is tested after the append, so on false the body can exceed `limit` by up to
        // one block.
        if (body.size() > limit) return false;
    }
}

bool readBodyToEnd(Stream& stream, ByteBlocks& body, size_t limit, BodyEnd end) {
    // The 64 KiB block sits on the stack, and each read is copied into `body`.
    char block[kBodyBlockSize];
    for (;;) {
        size_t got = readOrEnd(stream, block, sizeof block, end);
        if (got == 0) return true;
        body.append(block, got);
        if (body.size() > limit) return false;
    }
}

void httpGetHead(Stream& stream, std::string& startLine, HeaderFields& fields, const HeadLimits& limits) {
    startLine.clear();
    fields.clear();
    size_t usedBytes = 0;
    readHeadLine(stream, limits, usedBytes, true, startLine);
    readHeaderLines(stream, fields, "httpGetRaw() Invalid HTTP header.", limits, usedBytes);
}

std::string formatHead(const std::string& startLine, const HeaderFields& fields) {
    // The start line's CR LF plus the final CR LF add 4, and each field adds 4 for ": " and CR LF.
    // "GET / HTTP/1.1" with Host: a gives 18 + 9 = 27.
    size_t size = startLine.size() + 4;
    for (const HeaderField& field : fields) size += field.name.size() + field.value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(startLine).append("\r\n");
    for (const HeaderField& field : fields) head.append(field.name).append(": ").append(field.value).append("\r\n");
    head.append("\r\n");
    return head;
}
