#include "platform/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/errors.h"

std::string inflateBytes(const char* data, size_t size, DeflateWrapper wrapper, size_t maxOutput) {
    z_stream z{};
    int rc = inflateInit2(&z, wrapper == DeflateWrapper::kRaw ? -MAX_WBITS : MAX_WBITS);
    if (rc != Z_OK) throw ZlibException("inflate() init failed.", rc);

    std::string out;
    size_t capacity = std::min(maxOutput, std::max<size_t>(size * 3, 64));
    out.resize(capacity);
    size_t inputLeft = size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t produced = 0;
    for (;;) {
        uInt inChunk = static_cast<uInt>(std::min<size_t>(inputLeft, UINT_MAX));
        uInt outChunk = static_cast<uInt>(std::min<size_t>(capacity - produced, UINT_MAX));
        z.avail_in = inChunk;
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = outChunk;
        rc = ::inflate(&z, Z_NO_FLUSH);
        inputLeft -= inChunk - z.avail_in;
        produced += outChunk - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            throw ZlibException("inflate() Corrupt data.", rc);
        }
        if (produced == capacity) {
            if (capacity >= maxOutput) {
                inflateEnd(&z);
                throw ZlibException("inflate() Output too large.", Z_BUF_ERROR);
            }
            capacity = std::min(maxOutput, capacity * 2);
            out.resize(capacity);
        } else if (inputLeft == 0 && z.avail_in == 0) {
            inflateEnd(&z);
            throw ZlibException("inflate() Data ends before the end of the stream.", Z_BUF_ERROR);
        }
    }
    inflateEnd(&z);
    out.resize(produced);
    return out;
}
