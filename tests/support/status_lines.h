// Reads the status page that the proxy serves at /?status, as the tests of
// its text and of the running proxy look at it.
#pragma once

#include <string>

namespace fake {

// The value of the first line "  label: value" of `page` (its label padded to
// a column), or "<no label line>" when the page has none.
std::string statusValue(const std::string& page, const std::string& label);

}  // namespace fake
