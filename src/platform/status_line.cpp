/*
 * Finds the status code in an HTTP status line: after "HTTP/" come version bytes, a space, then
 * digits up to a space, and those digits are returned; any other shape gives nothing.
 */
#include "platform/status_line.h"

#include "platform/text_scan.h"

using text_scan::isDigit;
using text_scan::isVersionByte;
using text_scan::runBefore;

std::optional<std::string_view> matchStatusLine(std::string_view line) {
    return text_scan::searchAfter(line, "HTTP/", [line](size_t versionStart) -> std::optional<std::string_view> {
        size_t versionEnd = runBefore(line, versionStart, isVersionByte, " ");
        if (versionEnd == std::string_view::npos) return std::nullopt;
        // For "HTTP/1.1 200 OK", versionEnd is the space at 8 and codeEnd the space at 12, so the
        // code is substr(9, 3), "200".
        size_t codeEnd = runBefore(line, versionEnd + 1, isDigit, " ");
        if (codeEnd == std::string_view::npos) return std::nullopt;
        return line.substr(versionEnd + 1, codeEnd - versionEnd - 1);
    });
}
