#include "platform/chunked.h"

#include <algorithm>

#include "platform/errors.h"

namespace {

// A chunk header line longer than this is no chunk header.
constexpr size_t kMaxChunkHeaderLine = 1024;

[[noreturn]] void endOfStream() { throw SocketException("SocketEx.receive() error.", 0); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line up to LF, without the LF and one CR before it.
std::string readShortLine(Stream& source) {
    std::string line;
    for (;;) {
        char byte = static_cast<char>(source.readByte());
        if (byte == '\n') break;
        if (line.size() >= kMaxChunkHeaderLine) endOfStream();
        line.push_back(byte);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

bool parseChunkSize(const std::string& line, ChunkSize& chunk) {
    chunk = ChunkSize();
    for (char c : line) {
        int value = hexValue(c);
        if (value < 0) break;
        if (chunk.digitsEnd == kMaxChunkSizeDigits) return false;
        chunk.size = chunk.size * 16 + static_cast<uint64_t>(value);
        ++chunk.digitsEnd;
    }
    return chunk.digitsEnd > 0;
}

void ChunkedStream::startChunk() {
    if (started_ && !readShortLine(source_).empty()) endOfStream();  // CR LF after the data
    started_ = true;
    std::string line = readShortLine(source_);
    // Extensions (";name=value") and blanks end the size; they are not looked at.
    ChunkSize chunk;
    if (!parseChunkSize(line, chunk) || chunk.size == 0) endOfStream();
    left_ = chunk.size;
}

size_t ChunkedStream::readSome(char* buffer, size_t size) {
    if (left_ == 0) startChunk();
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(left_, size));
    size_t got = source_.read(buffer, wanted);
    if (got == 0) endOfStream();
    left_ -= got;
    return got;
}
