#include "proxy/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Guards the two descriptors' writes: one line at a time.
std::mutex consoleLock;

// The line and its end in one write; a partial write (a full pipe, a signal)
// continues with the rest before another line may start. A console that is
// gone loses the line, never the connection.
void writeLine(int descriptor, const std::string& line) {
    const std::string text = line + '\n';
    std::lock_guard<std::mutex> guard(consoleLock);
    for (size_t done = 0; done < text.size();) {
        ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

}  // namespace

void printLine(const std::string& line) { writeLine(STDOUT_FILENO, line); }

void printErrorLine(const std::string& line) { writeLine(STDERR_FILENO, line); }

std::string consoleSafe(std::string_view text, size_t limit) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string safe;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        size_t width = byte >= 0x20 && byte < 0x7F ? 1 : 3;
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
