// The program's diagnostic hook. It takes a printf-style format (%s, %d, %08x)
// and its arguments and produces nothing: the texts passed to it reach no output.
#pragma once

#include <string>
#include <type_traits>

template <typename... Args>
inline void trace(const char* /*fmt*/, const Args&... /*args*/) {
    // The arguments must stay printf-compatible should the hook ever print.
    static_assert((!std::is_same_v<Args, std::string> && ...), "pass .c_str() for %s");
}
