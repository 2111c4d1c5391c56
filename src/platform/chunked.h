// Decoding of an HTTP chunked body ("Transfer-Encoding: chunked") as a stream:
// reads return the chunks' data only. Some PeerCast servers frame their stream
// this way even for HTTP/1.0 requests. The end of the body (the last, empty
// chunk) and a chunk header that cannot be read both end the stream the way a
// closed connection ends a SocketEx: SocketException "SocketEx.receive() error.".
// Used by one thread at a time; it neither buffers nor closes its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/stream.h"

// The chunk-size line of a chunked body: 1 to kMaxChunkSizeDigits hex digits,
// then what follows them (extensions, or nothing). Shared by every reader of
// chunked bodies.
constexpr size_t kMaxChunkSizeDigits = 16;  // 16 hex digits fill 64 bits
struct ChunkSize {
    uint64_t size = 0;
    size_t digitsEnd = 0;  // index of the first byte after the digits
};
// False when the line does not begin with a hex digit or has more than
// kMaxChunkSizeDigits of them.
bool parseChunkSize(const std::string& line, ChunkSize& chunk);

class ChunkedStream : public Stream {
public:
    explicit ChunkedStream(Stream& source) : source_(source) {}

protected:
    size_t readSome(char* buffer, size_t size) override;
    void writeAll(const char* data, size_t size) override { source_.write(data, size); }

private:
    // Reads the next chunk header (and the CR LF that ends the previous chunk).
    void startChunk();

    Stream& source_;
    uint64_t left_ = 0;   // data bytes left in the current chunk
    bool started_ = false;
};
