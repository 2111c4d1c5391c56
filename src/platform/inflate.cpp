#include "platform/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/byte_blocks.h"
#include "platform/errors.h"

namespace {

// Output is produced into this block and appended to the blocks of the result.
constexpr size_t kBlockSize = 64 * 1024;

// Releases the inflater on every way out, a failed allocation included.
struct Inflater {
    explicit Inflater(DeflateWrapper wrapper) {
        int rc = inflateInit2(&z, wrapper == DeflateWrapper::kRaw ? -MAX_WBITS : MAX_WBITS);
        if (rc != Z_OK) throw ZlibException("inflate() init failed.", rc);
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream z{};
};

}  // namespace

std::string inflateBytes(const char* data, size_t size, DeflateWrapper wrapper, size_t maxOutput,
                         MemoryReservation* reservation) {
    Inflater inflater(wrapper);
    z_stream& z = inflater.z;
    // Lists inflate to about four times their size: a first block of that
    // saves the small blocks that would lead up to it.
    ByteBlocks out(reservation, std::clamp(size * 4, kMinByteBlock, kMaxByteBlock));
    unsigned char block[kBlockSize];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t inputLeft = size;
    for (;;) {
        uInt inChunk = static_cast<uInt>(std::min<size_t>(inputLeft, UINT_MAX));
        z.avail_in = inChunk;
        z.next_out = block;
        z.avail_out = kBlockSize;
        int rc = ::inflate(&z, Z_NO_FLUSH);
        inputLeft -= inChunk - z.avail_in;
        size_t produced = kBlockSize - z.avail_out;
        if (produced > maxOutput - out.size()) throw ZlibException("inflate() Output too large.", Z_BUF_ERROR);
        out.append(reinterpret_cast<char*>(block), produced);
        if (rc == Z_STREAM_END) return out.join();
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw ZlibException("inflate() Corrupt data.", rc);
        // No progress with all input consumed: the data ends inside the stream.
        if (produced == 0 && inputLeft == 0 && z.avail_in == 0) {
            throw ZlibException("inflate() Data ends before the end of the stream.", Z_BUF_ERROR);
        }
    }
}
