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

std::string interimPart(const RelayCase& c, bool throughMap) {
    if (c.interim.empty()) return std::string();
    return head(c.interim, throughMap ? writeMap(headerMap(c.interimHeaders)) : writeLines(c.interimHeaders));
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
    HeaderMap map = headerMap(requestLines(c));
    map["Connection"] = "close";
    bool post = c.method == "POST";
    map["Content-Length"] = std::to_string(post ? c.requestBodySize : 0);
    if (c.prefixed) map["Host"] = c.urlHost + ":" + std::to_string(c.originPort);
    std::string bytes = head(c.method + " " + c.path + " " + c.version, writeMap(map));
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
    HeaderMap map = headerMap(c.answerHeaders);
    std::string prefix = interimPart(c, true);
    if (c.originFault == RelayCase::OriginFault::kNotHttp) {
        map["Content-Length"] = "0";
        return head(c.statusLine, writeMap(map));
    }
    if (c.bodiless) return prefix + head(c.statusLine, writeMap(map));
    bool streamedAsReceived = !c.answerDeclared && !heldOnly && c.answerBodySize > kHeldAnswerLimit;
    if (!streamedAsReceived) map["Content-Length"] = std::to_string(c.answerBodySize);
    return prefix + head(c.statusLine, writeMap(map)) + answerBody(c);
}

}  // namespace soak
