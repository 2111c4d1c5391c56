// Copying a chunked body (RFC 9112 section 7.1) from one stream to another as
// it arrives, byte for byte: the chunk-size lines with their extensions, the
// data, the last chunk and the trailer section. Sizes, extensions and trailers
// are parsed only to find where the body ends; nothing is held beyond one
// buffer and one line, and nothing is rewritten. What has arrived is written
// out before each wait for more, so a slow sender's chunks reach the receiver
// as they come. Runs on the caller's thread; neither stream is owned.
#pragma once

#include <cstddef>
#include <span>

#include "platform/errors.h"

class Stream;

// The longest chunk-size line, extensions included, and the longest trailer
// line (line ends included).
constexpr size_t kMaxChunkLineLength = 4096;

// Broken chunk framing: a size line that is no size, a line not ended by
// CR LF, data not followed by CR LF, a trailer section past kMaxHeadBytes, or
// the sender's end before the last chunk.
class ChunkedFramingException : public StreamException {
public:
    using StreamException::StreamException;
};

// Copies one chunked body from `from` to `to` through `buffer` (non-empty).
// ChunkedFramingException as above; the streams' own errors pass through.
// Whatever arrived before a failure has been written to `to`.
void copyChunkedBody(Stream& from, Stream& to, std::span<char> buffer);
