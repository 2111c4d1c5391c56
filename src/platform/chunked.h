// Decoding of an HTTP chunked body ("Transfer-Encoding: chunked") as a stream:
// reads return the chunks' data only. Some PeerCast servers frame their stream
// this way even for HTTP/1.0 requests. The end of the body (the last, empty
// chunk) and a chunk header that cannot be read both end the stream the way a
// closed connection ends a SocketEx: SocketException "SocketEx.receive() error.".
// Used by one thread at a time; it neither buffers nor closes its source.
#pragma once

#include <cstdint>

#include "platform/stream.h"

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
