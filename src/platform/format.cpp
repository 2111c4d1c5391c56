/*
 * Formats in two passes, the first only measuring; empty or failed output gives an empty string.
 */
#include "platform/format.h"

#include <cstdarg>
#include <cstdio>

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // A va_list is used up by one pass, so the measure takes a copy.
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (length > 0) {
        out.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return out;
}
