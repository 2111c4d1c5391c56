// The status page as HTML, for a person with a browser: the facts of the text
// page (status_page.h) in tables, the state of each index at a glance by colour
// (live, cached, failing), sizes and ages in units a person reads. The page
// refreshes itself (a meta refresh, no script) and needs nothing from outside:
// its one style block is named by its hash in the Content-Security-Policy that
// goes with it. Every text from a client or a peer (URLs, names, errors) is
// escaped in one place, the writer's `text`. Built from a ProgramStatus; no
// state; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/own_pages/status_page.h"

inline constexpr char kHtmlUtf8[] = "text/html; charset=utf-8";

// How often the page asks for itself again.
constexpr uint32_t kStatusPageRefreshSeconds = 5;

// The page for `status` read at `now` (seconds since 1970).
std::string formatStatusHtml(const ProgramStatus& status, uint32_t now);

// The Content-Security-Policy of the page: nothing from anywhere but its own
// style block and its empty icon (a data: URL), no frames around it, no base,
// no form.
const std::string& statusPageHtmlPolicy();

// A size as a person reads it: "407 B", "1.5 KiB", "12 KiB", "256 MiB".
std::string sizeText(uint64_t bytes);
