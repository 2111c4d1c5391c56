#include "proxy/own_pages/own_pages.h"

#include "http/media_ranges.h"
#include "platform/clock.h"
#include "platform/stream.h"
#include "proxy/console.h"
#include "proxy/own_pages/status_page.h"
#include "proxy/own_pages/status_page_html.h"
#include "proxy/own_pages/status_page_json.h"
#include "proxy/relaying/relay.h"
#include "proxy/reply.h"
#include "proxy/request_line.h"
#include "proxy/serving/stop.h"
#include "tovix/common.h"

namespace {

// The content type of the empty reply, as it always was.
const char kPlainText[] = "text/plain";

// The fields that keep a page for browsers to itself: it is not stored, not
// sniffed as another type, and varies with Accept.
HeaderFields pageFields(bool withPolicy) {
    HeaderFields fields;
    if (withPolicy) fields.add("Content-Security-Policy", statusPageHtmlPolicy());
    fields.add("X-Content-Type-Options", "nosniff");
    fields.add("Cache-Control", "no-store");
    fields.add("Vary", "Accept");
    return fields;
}

void serveStatusPage(Stream& stream, const HeaderFields& headers, bool headOnly) {
    ProgramStatus status = collectStatus();
    uint32_t now = nowSeconds();
    switch (statusPageFormFor(headers)) {
        case StatusPageForm::kText:
            replyOk(stream, kTextUtf8, formatStatus(status, now), headOnly);
            return;
        case StatusPageForm::kHtml:
            replyOk(stream, kHtmlUtf8, formatStatusHtml(status, now), headOnly, pageFields(true));
            return;
        case StatusPageForm::kJson:
            replyOk(stream, kJsonUtf8, formatStatusJson(status, now), headOnly, pageFields(false));
            return;
    }
}

// The request target as the client sent it: between the request line's first
// and last blank (the line has been routed, so both are there).
std::string sentTarget(const std::string& startLine) {
    size_t first = startLine.find(' ');
    size_t last = startLine.rfind(' ');
    if (first == std::string::npos || last <= first) return std::string();
    return startLine.substr(first + 1, last - first - 1);
}

// One field for the trace: its lines in the console's safe form, or "none".
std::string tracedField(const HeaderFields& headers, const char* name) {
    std::vector<std::string> values = headers.all(name);
    if (values.empty()) return "none";
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "\"" : ", \"") + consoleSafe(value) + "\"";
    return text;
}

}  // namespace

StatusPageForm statusPageFormFor(const HeaderFields& headers) {
    std::string accept;
    for (const std::string& value : headers.all("Accept")) accept += (accept.empty() ? "" : ",") + value;
    switch (preferredMediaType(accept, {"text/plain", "text/html", "application/json"})) {
        case 1: return StatusPageForm::kHtml;
        case 2: return StatusPageForm::kJson;
    }
    return StatusPageForm::kText;
}

void serveOwnPage(Stream& stream, const RequestRoute& route, const HeaderFields& headers) {
    const bool headOnly = route.method == "HEAD";
    if (route.target == kStatusTarget) {
        serveStatusPage(stream, headers, headOnly);
        return;
    }
    replyOk(stream, kPlainText, std::string(), headOnly);
    if (route.target == kQuitTarget) requestStop();
}

std::string refusalLine(const std::string& target, OwnPageRefusal refusal) {
    return "Refused " + consoleSafe(target) + ": " + refusalReason(refusal) + ".";
}

// The console and trace lines go first, so that they are there once the
// client has its answer.
void refuseOwnPageRequest(Stream& stream, const ClientRequest& request, OwnPageRefusal refusal) {
    printLine(refusalLine(sentTarget(request.startLine), refusal));
    trace("Refused request: Host %s, Origin %s, Sec-Fetch-Site %s.", tracedField(request.headers, "Host").c_str(),
          tracedField(request.headers, "Origin").c_str(), tracedField(request.headers, "Sec-Fetch-Site").c_str());
    replyError(stream, 403, "Refused: " + std::string(refusalReason(refusal)) + ".");
}
