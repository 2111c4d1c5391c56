#include "proxy/own_pages.h"

#include "platform/stream.h"
#include "proxy/console.h"
#include "proxy/relay.h"
#include "proxy/reply.h"
#include "proxy/request_line.h"
#include "proxy/status_page.h"
#include "proxy/stop.h"
#include "tovix/common.h"

namespace {

// The content type of the empty reply, as it always was.
const char kPlainText[] = "text/plain";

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

void serveOwnPage(Stream& stream, const RequestRoute& route, const HeaderFields& /*headers*/) {
    const bool headOnly = route.method == "HEAD";
    if (route.target == kStatusTarget) {
        replyOk(stream, kTextUtf8, statusPageText(), headOnly);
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
