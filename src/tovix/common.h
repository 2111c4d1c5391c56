// The program's diagnostic hook `trace`. It takes a printf-style format (%s,
// %d, %08x) and its arguments. With TOVIX_PROXY_TRACE=1 in the environment each
// message goes to standard error as one line behind a UTC time stamp
// ("2026-12-17T05:00:00.123Z "); otherwise it produces nothing and costs one
// test of a flag read once. Safe on any thread; a line is written in one piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tracing {

// The environment variable and the one value that turns the trace on.
inline constexpr char kSwitchName[] = "TOVIX_PROXY_TRACE";
inline constexpr char kSwitchOn[] = "1";

// True when the program was started with the switch on; read once.
bool readSwitch();
inline bool enabled() {
    static const bool on = readSwitch();
    return on;
}

// The line written for `message` at `when`: time stamp, blank, the message
// with every CR and LF turned into a blank (the console adds the line's end).
std::string line(std::chrono::system_clock::time_point when, const std::string& message);
// Formats the message and writes its line on standard error.
void write(const char* fmt, ...);

// What may go through printf's variable arguments here: C strings and
// integers of at most 32 bits (the formats are %s, %d and %08x).
template <typename T>
inline constexpr bool kPrintable =
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
    (std::is_integral_v<T> && sizeof(T) <= sizeof(uint32_t));

}  // namespace tracing

template <typename... Args>
inline void trace(const char* fmt, const Args&... args) {
    static_assert((tracing::kPrintable<Args> && ...), "trace takes C strings (.c_str()) and 32-bit integers");
    if (!tracing::enabled()) return;
    tracing::write(fmt, args...);
}
