// The proxy's console lines: one line each on standard output (progress and
// connection errors) or standard error (fatal errors), flushed at once so that
// a reader of a pipe sees each line as it happens. Safe on any thread.
#pragma once

#include <string>

void printLine(const std::string& line);
void printErrorLine(const std::string& line);
