#include "soak/relay_case.h"

namespace soak {

namespace {

const char kCrLf[] = "\r\n";

std::string head(const std::string& startLine, const std::string& lines) { return startLine + kCrLf + lines + kCrLf; }

HeaderLines requestLines(const RelayCase& c) {
    HeaderLines lines = c.clientHeaders;
    if (!c.declaredLength.empty()) lines.emplace_back("Content-Length", c.declaredLength);
    return lines;
}

std::string interimPart(const RelayCase& c, bool relayed) {
    if (c.interim.empty()) return std::string();
    return head(c.interim, relayed ? writeRelayed(relayedLines(c.interimHeaders)) : writeLines(c.interimHeaders));
}

// An answer head that the proxy cannot read, in one of three ways.
std::string garbageHead(const RelayCase& c) {
    switch (c.cutAt % 3) {
        case 0:
            return head(c.statusLine, writeLines(c.answerHeaders) + "This line has no colon\r\n");
        case 1:
            return head(c.statusLine, "X-Filler: " + std::string(5000, 'g') + kCrLf);
        default:
            return c.statusLine + "\r\nContent-Ty";
    }
}

}  // namespace

std::string requestBody(const RelayCase& c) { return patternBytes(c.id * 2 + 1, c.requestBodySize); }

std::string answerBody(const RelayCase& c) { return patternBytes(c.id * 2 + 2, c.answerBodySize); }

std::string targetUrl(const RelayCase& c) {
    return "http://" + c.urlHost + ":" + std::to_string(c.originPort) + c.path;
}

std::string clientRequest(const RelayCase& c) {
    std::string target = c.loopPrefix + (c.prefixed ? "/" : "") + targetUrl(c);
    std::string bytes = head(c.method + " " + target + " " + c.version, writeLines(requestLines(c)));
    if (c.method == "POST") bytes += requestBody(c);
    return bytes;
}

std::string upstreamRequest(const RelayCase& c) {
    HeaderLines lines = relayedLines(requestLines(c));
    if (c.prefixed) setLine(lines, "Host", c.urlHost + ":" + std::to_string(c.originPort));
    setLine(lines, "Connection", "close");
    bool post = c.method == "POST";
    if (post && c.declaredLength.empty()) setLine(lines, "Content-Length", std::to_string(c.requestBodySize));
    std::string bytes = head(c.method + " " + c.path + " " + c.version, writeRelayed(lines));
    if (post) bytes += requestBody(c);
    return bytes;
}

std::string originAnswer(const RelayCase& c) {
    using Fault = RelayCase::OriginFault;
    if (c.originFault == Fault::kGarbageHead) return garbageHead(c);
    if (c.originFault == Fault::kNotHttp) return head(c.statusLine, writeLines(c.answerHeaders));
    std::string bytes = interimPart(c, false) + head(c.statusLine, writeLines(c.answerHeaders));
    if (c.bodiless) return bytes;
    std::string body = answerBody(c);
    bool cut = c.originFault == Fault::kResetMidBody || c.originFault == Fault::kShortBody;
    return bytes + (cut ? body.substr(0, c.cutAt) : body);
}

std::string expectedAnswer(const RelayCase& c, bool heldOnly) {
    HeaderLines lines = relayedLines(c.answerHeaders);
    std::string prefix = interimPart(c, true);
    if (c.originFault == RelayCase::OriginFault::kNotHttp) return head(c.statusLine, writeRelayed(lines));
    if (c.bodiless) return prefix + head(c.statusLine, writeRelayed(lines));
    bool streamedAsReceived = !c.answerDeclared && !heldOnly && c.answerBodySize > kHeldAnswerLimit;
    if (!c.answerDeclared && !streamedAsReceived) setLine(lines, "Content-Length", std::to_string(c.answerBodySize));
    return prefix + head(c.statusLine, writeRelayed(lines)) + answerBody(c);
}

std::string answerFailure(const RelayCase& c) {
    return errorAnswer("HTTP/1.1 502 Bad Gateway",
                       "Malformed or cut-off answer from " + c.urlHost + ":" + std::to_string(c.originPort) + ".");
}

}  // namespace soak
