// Console lines on POSIX systems: one write(2) of the line and its LF. A pipe
// whose reader has gone would raise SIGPIPE, which prepareConsoleOutput
// ignores: the write fails with EPIPE and the line is lost.
#include "platform/console_output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

const char kConsoleLineEnd[] = "\n";

namespace {

// Guards both descriptors' writes: one line at a time.
std::mutex consoleLock;

}  // namespace

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).append(kConsoleLineEnd);
    int descriptor = stream == ConsoleStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
    std::lock_guard<std::mutex> guard(consoleLock);
    for (size_t done = 0; done < text.size();) {
        ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

void prepareConsoleOutput() { std::signal(SIGPIPE, SIG_IGN); }
