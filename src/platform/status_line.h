// The status line of an HTTP answer as the YP download and the stream
// receiver read it: the first "HTTP/<version> <code> " anywhere in the line.
// A pure function; any thread.
#pragma once

#include <optional>
#include <string_view>

// Matches the line as the pattern "HTTP/[0-9.]+ ([0-9]+) .*" searches it: the
// first "HTTP/" followed by one or more of [0-9.], a space, one or more digits
// and a space. Gives those digits (a part of `line`), or nothing.
std::optional<std::string_view> matchStatusLine(std::string_view line);
