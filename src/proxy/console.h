// The proxy's console lines: one line each on standard output (progress and
// connection errors) or standard error (fatal errors), written whole through
// the platform's console (platform/console_output.h), so lines of connections
// served side by side may interleave but never mix inside a line, and a reader
// of a pipe sees each line as it happens. Safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

void printLine(const std::string& line);
void printErrorLine(const std::string& line);

// The most bytes of a client's or a peer's text that a line shows.
constexpr size_t kConsoleTextLimit = 200;

// Bytes from a client or a peer in a form that may go on the console: every
// byte outside printable ASCII (controls, escapes, DEL, bytes of 0x80 and
// above) written as %XX in capitals, the result cut to `limit` bytes (never
// inside a %XX) with "..." behind it when it was longer.
std::string consoleSafe(std::string_view text, size_t limit = kConsoleTextLimit);
