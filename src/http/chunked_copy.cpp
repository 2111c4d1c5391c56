#include "http/chunked_copy.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "http/http.h"
#include "platform/chunked.h"
#include "platform/stream.h"

namespace {

bool isOptionalWhitespace(char c) { return c == ' ' || c == '\t'; }

// Visible ASCII, space and tab: what a chunk extension or a trailer is made of.
bool isLineText(const std::string& text, size_t from) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

// After the size: nothing, or extensions, which begin with ";" after optional
// blanks.
bool hasValidExtensions(const std::string& line, size_t digitsEnd) {
    size_t at = digitsEnd;
    while (at < line.size() && isOptionalWhitespace(line[at])) ++at;
    if (at == line.size()) return at == digitsEnd;
    return line[at] == ';' && isLineText(line, at);
}

// A trailer line is a field line: a name, a colon, a value.
bool isTrailerLine(const std::string& line) {
    size_t colon = line.find(':');
    return colon != std::string::npos && colon > 0 && isLineText(line, 0);
}

[[noreturn]] void malformed(const char* what) { throw ChunkedFramingException(std::string("copyChunkedBody() ") + what); }

class ChunkedCopier {
public:
    ChunkedCopier(Stream& from, Stream& to, std::span<char> buffer) : from_(from), to_(to), buffer_(buffer) {}

    void copy() {
        try {
            copyChunks();
        } catch (const ChunkedFramingException&) {
            flush();  // the well-formed part goes on; the broken line does not
            throw;
        }
    }

private:
    void copyChunks() {
        for (;;) {
            uint64_t size = copySizeLine();
            if (size == 0) break;
            copyData(size);
            if (!readLine().empty()) malformed("Chunk data is not followed by CR LF.");
            queueLine("");
        }
        copyTrailers();
        flush();
    }

    uint64_t copySizeLine() {
        std::string line = readLine();
        ChunkSize chunk;
        if (!parseChunkSize(line, chunk) || !hasValidExtensions(line, chunk.digitsEnd)) malformed("Bad chunk size.");
        queueLine(line);
        return chunk.size;
    }

    void copyTrailers() {
        size_t used = 0;
        for (;;) {
            std::string line = readLine();
            used += line.size() + 2;
            if (used > kMaxHeadBytes) malformed("Trailer section is too large.");
            if (!line.empty() && !isTrailerLine(line)) malformed("Bad trailer line.");
            queueLine(line);
            if (line.empty()) return;
        }
    }

    // Reads one line ended by CR LF, at most kMaxChunkLineLength bytes, and
    // returns it without its end.
    std::string readLine() {
        std::string line;
        char byte = 0;
        while (line.size() < kMaxChunkLineLength) {
            receive(&byte, 1);
            line.push_back(byte);
            if (byte == '\n') break;
        }
        if (line.size() < 2 || line[line.size() - 1] != '\n' || line[line.size() - 2] != '\r') {
            malformed("Chunk line is not ended by CR LF.");
        }
        if (line.find('\r') != line.size() - 2) malformed("Chunk line is not ended by CR LF.");
        line.resize(line.size() - 2);
        return line;
    }

    // Queues a line that has passed its checks, for the receiver.
    void queueLine(const std::string& line) {
        pending_ += line;
        pending_ += "\r\n";
    }

    void copyData(uint64_t size) {
        while (size > 0) {
            size_t got = receive(buffer_.data(), static_cast<size_t>(std::min<uint64_t>(buffer_.size(), size)));
            if (pending_.empty()) {
                to_.write(buffer_.data(), got);
            } else {
                pending_.append(buffer_.data(), got);
                flush();
            }
            size -= got;
        }
    }

    // Up to `size` bytes: those already at hand, else, once what is queued has
    // gone out, what the next read brings.
    size_t receive(char* data, size_t size) {
        size_t got = from_.readBuffered(data, size);
        if (got > 0) return got;
        flush();
        got = from_.read(data, size);
        if (got == 0) malformed("The body ended early.");
        return got;
    }

    void flush() {
        if (pending_.empty()) return;
        to_.write(pending_);
        pending_.clear();
    }

    Stream& from_;
    Stream& to_;
    std::span<char> buffer_;
    std::string pending_;  // lines read but not yet written
};

}  // namespace

void copyChunkedBody(Stream& from, Stream& to, std::span<char> buffer) {
    ChunkedCopier(from, to, buffer).copy();
}
