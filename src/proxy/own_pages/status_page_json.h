// The status page as JSON, for monitoring scripts: the facts of the text page
// (status_page.h) under snake_case names, counts and sizes as numbers, each
// time as seconds since 1970 ("..._at") beside its ISO text ("..._at_iso").
// Every string is escaped in one place, whatever bytes it holds: control bytes
// as \u escapes, invalid UTF-8 as U+FFFD. The fields are listed in README.md
// ("Status page"). Built from a ProgramStatus; no state; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/own_pages/status_page.h"

inline constexpr char kJsonUtf8[] = "application/json; charset=utf-8";

// The page for `status` read at `now` (seconds since 1970), ending in LF.
std::string formatStatusJson(const ProgramStatus& status, uint32_t now);
