// Fuzzes the decoding of an HTTP chunked body (ChunkedStream over bytes in
// memory) against a plain decoder written here from the stream's documented
// rules: a size line of hex digits (extensions and blanks end the digits, at
// most 16 of them, lines up to 1024 bytes, LF or CR LF), its data, the line end
// after the data, and the end at a size of 0, a size line that is no size, a
// missing line end or the end of the bytes. Both must yield the same bytes,
// whatever the sizes of the reads on either side.
// Input: byte 0 bit 0 feeds the decoder byte by byte; bits 1 to 3 choose the
// size of the reads from it; the rest is the body.
// The same bytes are also passed on by the relay's chunked copier, whose idea
// of where the body ends must agree with a strict reference
// (chunked_reference.h), and which must copy exactly the body's bytes.
// Accepted ends: SocketException "SocketEx.receive() error." (the end of the
// body or a broken chunk header) and ReadException (the bytes ran out inside
// a line). Anything else aborts, and so does a read that returns nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "chunked_reference.h"
#include "http/chunked_copy.h"
#include "platform/chunked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

const char kDriver[] = "chunked_body";
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxDigits = 16;
constexpr size_t kReadSizes[8] = {1, 2, 3, 7, 16, 255, 4096, 65536};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reference {
public:
    explicit Reference(const std::string& wire) : wire_(wire) {}

    std::string decode() {
        std::string out;
        for (bool first = true;; first = false) {
            if (!first) {
                std::optional<std::string> end = line();
                if (!end || !end->empty()) return out;
            }
            std::optional<std::string> header = line();
            if (!header) return out;
            uint64_t size = 0;
            size_t digits = 0;
            for (char c : *header) {
                int value = hexValue(c);
                if (value < 0) break;
                if (++digits > kMaxDigits) return out;
                size = size * 16 + static_cast<uint64_t>(value);
            }
            if (digits == 0 || size == 0) return out;
            uint64_t left = wire_.size() - at_;
            if (size > left) return out + wire_.substr(at_);
            out += wire_.substr(at_, size);
            at_ += size;
        }
    }

private:
    // One line without its LF and one CR before it; nothing when the bytes
    // end first or the line is too long.
    std::optional<std::string> line() {
        std::string text;
        for (;;) {
            if (at_ >= wire_.size()) return std::nullopt;
            char byte = wire_[at_++];
            if (byte == '\n') break;
            if (text.size() >= kMaxLine) return std::nullopt;
            text.push_back(byte);
        }
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    }

    const std::string& wire_;
    size_t at_ = 0;
};

std::string decode(const std::string& wire, size_t sourceChunk, size_t readSize) {
    MemoryStream source(wire, sourceChunk);
    ChunkedStream stream(source);
    std::string out;
    std::string buffer(readSize, '\0');
    try {
        for (;;) {
            size_t got = stream.read(buffer.data(), readSize);
            fuzz::expect(got > 0, kDriver, "a read returned nothing instead of reporting the end");
            fuzz::expect(got <= readSize, kDriver, "a read returned more than was asked for");
            out.append(buffer.data(), got);
        }
    } catch (const SocketException& error) {
        fuzz::expectMessage(kDriver, error, {"SocketEx.receive() error."});
    } catch (const ReadException&) {
    }
    return out;
}

// Passes the body on with copyChunkedBody: a well-framed body goes through
// byte for byte and nothing after it is read; broken framing stops the copy
// with ChunkedFramingException after a part of the bytes, never others.
void passOn(const std::string& wire, size_t chunk, size_t bufferSize) {
    MemoryStream from(wire, chunk);
    MemoryStream to;
    std::vector<char> buffer(bufferSize);
    bool broken = false;
    try {
        copyChunkedBody(from, to, buffer);
    } catch (const ChunkedFramingException&) {
        broken = true;
    }
    std::optional<size_t> end = fuzz::ChunkedReference(wire).end();
    fuzz::expect(broken == !end.has_value(), kDriver, "the copy and the reference disagree on the body's end");
    if (end) {
        fuzz::expect(to.output() == wire.substr(0, *end), kDriver, "the copy is not the body's bytes");
        fuzz::expect(from.remaining() == wire.size() - *end, kDriver, "the copy read past the body's end");
    } else {
        fuzz::expect(wire.compare(0, to.output().size(), to.output()) == 0, kDriver,
                     "the copy of a broken body is not a part of its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::guard(kDriver, [&] {
        std::string decoded = decode(wire, (data[0] & 1) ? 1 : 0, kReadSizes[(data[0] >> 1) & 7]);
        std::string expected = Reference(wire).decode();
        fuzz::expect(decoded == expected, kDriver,
                     "decoded " + std::to_string(decoded.size()) + " bytes where the chunks carry " +
                         std::to_string(expected.size()));
        passOn(wire, (data[0] & 1) ? 1 : 0, kReadSizes[(data[0] >> 1) & 7]);
    });
    return 0;
}
