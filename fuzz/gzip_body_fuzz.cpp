// Fuzzes the decoding of a gzip-encoded YP body: checkGzipHeader on the whole
// input, then inflateBytes over the raw deflate data behind the header, as
// the download does. The inflation is compared with a plain streaming
// inflater written here against zlib directly: both must agree on success and
// on the bytes. An inflation that succeeds must also succeed with exactly its
// output size as the cap and fail with one byte less.
// Accepted errors: HttpException with one of the three header messages, and
// ZlibException from inflateBytes. Anything else aborts.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "http/http.h"
#include "platform/errors.h"
#include "platform/inflate.h"

namespace {

const char kDriver[] = "gzip_body";
constexpr uint32_t kFixedHeaderSize = 10;

// The deflate stream's bytes up to its end marker, or nothing when zlib
// reports an error, the data ends first, or the output exceeds `maxOutput`.
std::optional<std::string> referenceInflate(const char* data, size_t size, size_t maxOutput) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fuzz::contractBreak(kDriver, "zlib cannot start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        if (out.size() > maxOutput) rc = Z_MEM_ERROR;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::string> productInflate(const char* data, size_t size, size_t maxOutput) {
    try {
        std::string out = inflateBytes(data, size, DeflateWrapper::kRaw, maxOutput);
        fuzz::expect(out.size() <= maxOutput, kDriver, "inflateBytes gave more than its cap");
        return out;
    } catch (const ZlibException&) {
        return std::nullopt;
    }
}

void inflateBody(const std::string& body, uint32_t offset) {
    const char* deflate = body.data() + offset;
    const size_t size = body.size() - offset;
    std::optional<std::string> expected = referenceInflate(deflate, size, kMaxInflatedSize);
    std::optional<std::string> actual = productInflate(deflate, size, kMaxInflatedSize);
    fuzz::expect(expected.has_value() == actual.has_value(), kDriver,
                 actual ? "inflateBytes accepted a broken deflate stream"
                        : "inflateBytes refused a good deflate stream");
    if (!actual) return;
    fuzz::expect(*expected == *actual, kDriver, "inflateBytes and zlib disagree on the bytes");
    fuzz::expect(productInflate(deflate, size, actual->size()).has_value(), kDriver,
                 "inflateBytes refused an output of exactly its cap (" + std::to_string(actual->size()) + " bytes)");
    if (!actual->empty()) {
        fuzz::expect(!productInflate(deflate, size, actual->size() - 1).has_value(), kDriver,
                     "inflateBytes went past its cap");
    }
}

void decode(const std::string& body) {
    uint32_t offset = 0;
    try {
        offset = checkGzipHeader(body);
    } catch (const HttpException& error) {
        fuzz::expectMessage(kDriver, error,
                            {"checkGzipHeader() gzip header error. (1)", "checkGzipHeader() gzip flag error.",
                             "checkGzipHeader() gzip header error. (2)"});
        return;
    }
    fuzz::expect(offset >= kFixedHeaderSize && offset <= body.size(), kDriver,
                 "a header length of " + std::to_string(offset) + " for " + std::to_string(body.size()) + " bytes");
    inflateBody(body, offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] { decode(body); });
    return 0;
}
