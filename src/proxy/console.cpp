#include "proxy/console.h"

#include "platform/console_output.h"

void printLine(const std::string& line) { writeConsoleLine(ConsoleStream::kOutput, line); }

void printErrorLine(const std::string& line) { writeConsoleLine(ConsoleStream::kError, line); }
