// Line reading and trimming for HTTP heads. Both work on byte strings: no
// character set is decoded and no byte is translated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

class Stream;

// A line that reached its limit without an LF.
class LineTooLongException : public StreamException {
public:
    using StreamException::StreamException;
};

// The longest head line plus one: lines of 4096 bytes or more are refused.
constexpr uint32_t kMaxLineLength = 4096;

// Reads one LF-terminated line, one byte at a time, consuming nothing past its
// LF; one trailing CR is removed. LineTooLongException "readLine() Line is too long."
// once `limit` bytes without an LF have been read (at once for a limit of 0);
// the stream's own errors pass through and the partial line is dropped.
std::string readLine(Stream& stream, uint32_t limit);
// The same into `line`, whose room is kept for the next line; on an error
// `line` is left empty.
void readLine(Stream& stream, uint32_t limit, std::string& line);

// Drops leading blanks (space, tab, CR, LF) and keeps trailing ones; a text
// made only of blanks becomes its last byte; the empty text stays empty.
// The result is a part of `text`.
std::string_view trim(std::string_view text);
