/*
 * Finds the label at the start of a line indented by two spaces, skips the padding spaces, and
 * returns the rest of that line.
 */
#include "support/status_lines.h"

namespace fake {

std::string statusValue(const std::string& page, const std::string& label) {
    const std::string start = "\n  " + label + ":";
    size_t at = page.find(start);
    if (at == std::string::npos) return "<no " + label + " line>";
    at = page.find_first_not_of(' ', at + start.size());
    return page.substr(at, page.find('\n', at) - at);
}

}  // namespace fake
