/*
 * Fake origin for relay cases, listening on both IPv4 and IPv6 loopback. A request names its case
 * as `/r/<digits>` on the first line, and a case is removed once it is taken, so a second request
 * for the same id counts as a problem. The origin checks the upstream head and body against what
 * the case expects, then answers as the case says, with an optional delay, an endless head or a
 * reset after the answer. Up to 50 problem texts are kept, while `problemCount_` counts them all.
 */
#include "soak/origin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace soak {

namespace {

// Longer than the proxy's own 60-second limits, so that the proxy gives up first.
constexpr int kOriginPatienceMs = 65000;
constexpr size_t kMaxProblemsKept = 50;

// For "GET /r/42 HTTP/1.1" this yields 42; at most 18 digits are accepted, so `stoull` cannot
// overflow.
bool parseCaseId(const std::string& request, uint64_t* id) {
    size_t lineEnd = request.find("\r\n");
    size_t at = request.find(" /r/");
    if (at == std::string::npos || (lineEnd != std::string::npos && at > lineEnd)) return false;
    at += 4;
    size_t end = at;
    while (end < request.size() && std::isdigit(static_cast<unsigned char>(request[end]))) ++end;
    if (end == at || end - at > 18) return false;
    *id = std::stoull(request.substr(at, end - at));
    return true;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
        else out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
    return out;
}

// Header lines without end, until the proxy stops reading (or a bound).
void sendEndlessHead(fake::Connection& connection, const RelayCase& c) {
    // 16 MiB in 64 KiB blocks is 256 sends; the send timeout ends the loop when the proxy stops
    // reading.
    constexpr size_t kMostBytes = 16 * 1024 * 1024;
    std::string block;
    for (int n = 0; block.size() < 64 * 1024; ++n) block += "X-Endless-" + std::to_string(n) + ": more and more\r\n";
    fake::setSendTimeout(connection.socket(), kOriginPatienceMs);
    if (!connection.send(c.statusLine + "\r\n")) return;
    for (size_t sent = 0; sent < kMostBytes; sent += block.size()) {
        if (!connection.send(block)) return;
    }
}

}  // namespace

// Shows a window of up to 40 bytes on each side of the first differing byte; for "abc" against
// "abd" the difference is at byte 2 and the window starts at 0.
std::string describeDifference(const std::string& expected, const std::string& got) {
    size_t at = 0;
    size_t common = std::min(expected.size(), got.size());
    while (at < common && expected[at] == got[at]) ++at;
    size_t from = at > 40 ? at - 40 : 0;
    return "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(got.size()) +
           ", first difference at byte " + std::to_string(at) + ": expected \"" +
           printable(expected.substr(from, at - from + 40)) + "\", got \"" + printable(got.substr(from, at - from + 40)) +
           "\"";
}

SoakOrigin::SoakOrigin()
    : server_([this](fake::Connection& connection) { serve(connection, false); }),
      server6_([this](fake::Connection& connection) { serve(connection, true); }, fake::Loopback::kIpv6) {}

// Both servers are stopped before the members their handlers use are destroyed.
SoakOrigin::~SoakOrigin() {
    server_.stop();
    server6_.stop();
}

void SoakOrigin::add(const RelayCase& relayCase) {
    std::lock_guard<std::mutex> guard(mutex_);
    cases_[relayCase.id] = relayCase;
}

void SoakOrigin::forget(uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    cases_.erase(id);
}

std::vector<std::string> SoakOrigin::problems() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
}

// The count grows even after the kept texts reach the limit.
void SoakOrigin::problem(const std::string& text) {
    problemCount_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    if (problems_.size() < kMaxProblemsKept) problems_.push_back(text);
}

bool SoakOrigin::takeCase(const std::string& request, RelayCase* relayCase) {
    uint64_t id = 0;
    if (!parseCaseId(request, &id)) {
        // A connection that closed without sending anything is not reported.
        if (!request.empty()) problem("origin: a request that names no case: \"" + printable(request.substr(0, 200)) + "\"");
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = cases_.find(id);
    if (found == cases_.end()) {
        if (problems_.size() < kMaxProblemsKept) {
            problems_.push_back("origin: a request for case " + std::to_string(id) +
                                ", which the proxy should not have relayed");
        }
        problemCount_.fetch_add(1);
        return false;
    }
    *relayCase = found->second;
    cases_.erase(found);
    return true;
}

void SoakOrigin::serve(fake::Connection& connection, bool overIpv6) {
    connection.setTimeoutMs(kOriginPatienceMs);
    std::string head;
    // False when the connection ended or timed out before the blank line; the request is then
    // checked against the expected bytes only.
    bool headComplete = connection.readUntil("\r\n\r\n", &head);
    RelayCase relayCase;
    // Parses all bytes received, so the id is found even in an incomplete head.
    if (!takeCase(connection.received(), &relayCase)) return;
    served_.fetch_add(1);
    if (overIpv6) servedOverIpv6_.fetch_add(1);
    const std::string id = std::to_string(relayCase.id);
    const std::string expectedHead = upstreamRequestHead(relayCase);
    if (headComplete && head != expectedHead) {
        problem("origin: case " + id + ": the request head upstream is wrong: " + describeDifference(expectedHead, head));
        return;
    }
    using Continue = RelayCase::Continue;
    // The answer goes out without reading the body.
    if (headComplete && relayCase.expectContinue == Continue::kOriginAnswersEarly) {
        answer(connection, relayCase);
        return;
    }
    if (headComplete && relayCase.expectContinue == Continue::kOriginSends100) {
        connection.send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::string expected = upstreamRequest(relayCase);
    if (headComplete) connection.readExact(expected.size() - head.size());
    const std::string& got = connection.received();
    bool whole = got == expected;
    // A shorter request that matches the start of the expected one is accepted only for cases that
    // allow a cut request, and such a request gets no answer.
    bool prefix = got.size() < expected.size() && expected.compare(0, got.size(), got) == 0;
    if (!whole && !(prefix && relayCase.requestMayBeCut)) {
        problem("origin: case " + id + ": the request upstream is wrong: " + describeDifference(expected, got));
        return;
    }
    if (whole) answer(connection, relayCase);
}

void SoakOrigin::answer(fake::Connection& connection, const RelayCase& relayCase) {
    using Fault = RelayCase::OriginFault;
    if (relayCase.answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(relayCase.answerDelayMs));
    if (relayCase.originFault == Fault::kEndlessHead) {
        sendEndlessHead(connection, relayCase);
        return;
    }
    bool sent = connection.send(originAnswer(relayCase));
    // The reset follows only a send that succeeded.
    if (sent && relayCase.originFault == Fault::kResetMidBody) connection.reset();
}

}  // namespace soak
