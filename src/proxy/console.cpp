#include "proxy/console.h"

#include <iostream>
#include <mutex>

namespace {

std::mutex consoleLock;

// The line and its end go out together, in one write where the system allows.
void writeLine(std::ostream& out, const std::string& line) {
    std::lock_guard<std::mutex> guard(consoleLock);
    out << line + '\n' << std::flush;
}

}  // namespace

void printLine(const std::string& line) { writeLine(std::cout, line); }

void printErrorLine(const std::string& line) { writeLine(std::cerr, line); }
