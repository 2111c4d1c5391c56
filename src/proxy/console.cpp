/*
 * Writes whole lines to the console's output or error stream, and escapes outside text so that a
 * line stays printable ASCII.
 */
#include "proxy/console.h"

#include "platform/console_output.h"

void printLine(const std::string& line) { writeConsoleLine(ConsoleStream::kOutput, line); }

void printErrorLine(const std::string& line) { writeConsoleLine(ConsoleStream::kError, line); }

std::string consoleSafe(std::string_view text, size_t limit) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string safe;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        size_t width = byte >= 0x20 && byte < 0x7F ? 1 : 3;
        // With limit 5, "ab" then byte 0x01 then "c" gives "ab%01...": %01 fills the result to
        // exactly 5, and c would pass it.
        if (safe.size() + width > limit) return safe + "...";
        if (width == 1) {
            safe += c;
        } else {
            safe += '%';
            safe += kHex[byte >> 4];
            safe += kHex[byte & 0xF];
        }
    }
    return safe;
}
