// The program's diagnostic hook. It takes a printf-style format (%s, %d, %08x)
// and its arguments and produces nothing: the texts passed to it reach no output.
#pragma once

template <typename... Args>
inline void trace(const char* /*fmt*/, const Args&... /*args*/) {}
