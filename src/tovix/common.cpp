/*
 * Reads the trace switch from the environment and builds each trace line. The line is a UTC stamp
 * plus the printf-formatted message, written to standard error in one call.
 */
#include "tovix/common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/console_output.h"

namespace tracing {

bool readSwitch() {
    const char* value = std::getenv(kSwitchName);
    return value != nullptr && std::strcmp(value, kSwitchOn) == 0;
}

std::string line(std::chrono::system_clock::time_point when, const std::string& message) {
    using namespace std::chrono;
    auto sinceEpoch = when.time_since_epoch();
    int64_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    // The sub-second part: 1,234,567 ms since the epoch gives seconds 1234 and milliseconds 567,
    // which prints as ".567Z ".
    auto milliseconds = duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ ", static_cast<int>(milliseconds));
    std::string stamp = utcTimeText(seconds) + fraction;
    std::string text = stamp + message;
    // A message that carries bytes from a peer must not break the one-line form.
    for (size_t at = stamp.size(); at < text.size(); ++at) {
        if (text[at] == '\r' || text[at] == '\n') text[at] = ' ';
    }
    return text;
}

void write(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf consumes its va_list to measure the text, so a copy is kept for the
    // second pass that fills the buffer.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // size() + 1 leaves room for the NUL that vsnprintf writes into std::string's terminator slot.
    // A format error gives a negative length and an empty message.
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, fmt, again);
    va_end(again);
    writeConsoleLine(ConsoleStream::kError, line(std::chrono::system_clock::now(), message));
}

}  // namespace tracing
