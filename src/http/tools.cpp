#include "http/tools.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/stream.h"

namespace {

// What the stream holds already is taken by the block, up to the LF or the
// limit; past it, one byte at a time, each of which may wait.
void readLineInto(Stream& stream, uint32_t limit, std::string& line) {
    uint32_t count = 0;
    while (count < limit) {
        std::string_view held = stream.held();
        if (!held.empty()) {
            size_t room = std::min<size_t>(held.size(), limit - count);
            const void* lf = std::memchr(held.data(), '\n', room);
            size_t taken = lf ? static_cast<size_t>(static_cast<const char*>(lf) - held.data()) : room;
            line.append(held.data(), taken);
            count += static_cast<uint32_t>(taken);
            stream.skipHeld(lf ? taken + 1 : taken);
            if (lf) break;
            continue;
        }
        char byte = static_cast<char>(stream.readByte());
        if (byte == '\n') break;
        line.push_back(byte);
        ++count;
    }
    if (count >= limit) throw LineTooLongException("readLine() Line is too long.");
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::string readLine(Stream& stream, uint32_t limit) {
    std::string line;
    readLine(stream, limit, line);
    return line;
}

void readLine(Stream& stream, uint32_t limit, std::string& line) {
    line.clear();
    try {
        readLineInto(stream, limit, line);
    } catch (...) {
        line.clear();  // no partial line
        throw;
    }
}

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Computes what the search "[ \t\r\n]*(.+)[ \t\r\n]*" yields as group 1: the
// leftmost match starts at 0, its blank prefix is greedy but must leave the
// group at least one byte, and the group then runs to the first LF or the end.
std::string_view trim(std::string_view text) {
    if (text.empty()) return text;
    size_t start = 0;
    while (start + 1 < text.size() && isBlank(text[start])) ++start;
    // The group cannot start at an LF (`.` does not match it): back off to the
    // last blank before it that is not an LF.
    while (text[start] == '\n') {
        if (start == 0) return text;  // no match at offset 0 with a non-empty group
        --start;
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    return text.substr(start, end - start);
}
