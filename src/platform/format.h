// printf-style formatting into a byte string (%s takes a C string, use
// .c_str() for std::string arguments).
#pragma once

#include <string>

std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
