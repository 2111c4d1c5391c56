// The program's console lines: standard output and standard error as the
// system hands them over (a terminal, a pipe, a file). Each line goes out whole
// in one write, with its end, straight to the system (no buffer in between),
// under one lock for both streams: lines of threads side by side never mix, and
// a reader of a pipe sees each line as it happens. Safe on any thread. How each
// system does it: console_output_posix.cpp, console_output_windows.cpp.
#pragma once

#include <string_view>

enum class ConsoleStream { kOutput, kError };

// How console lines end: LF on Linux; CR LF on Windows, as a Windows console
// program's lines end.
extern const char kConsoleLineEnd[];

// Writes `line` and kConsoleLineEnd (a partial write continues with the rest
// before another line may start). A console that has gone (a pipe whose reader
// has closed) loses the line; it never ends the process.
void writeConsoleLine(ConsoleStream stream, std::string_view line);

// Makes a write to a console whose reader has gone fail instead of ending the
// process. Call before any other thread starts.
void prepareConsoleOutput();
