// The proxy's console lines: one line each on standard output (progress and
// connection errors) or standard error (fatal errors), written whole through
// the platform's console (platform/console_output.h), so lines of connections
// served side by side may interleave but never mix inside a line, and a reader
// of a pipe sees each line as it happens. Safe on any thread.
#pragma once

#include <string>

void printLine(const std::string& line);
void printErrorLine(const std::string& line);
