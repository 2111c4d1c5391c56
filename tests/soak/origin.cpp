#include "soak/origin.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace soak {

namespace {

// Longer than the proxy's own 60-second limits, so that the proxy gives up first.
constexpr int kOriginPatienceMs = 65000;
constexpr size_t kMaxProblemsKept = 50;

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

size_t declaredLength(const std::string& head) {
    const std::string field = "\r\nContent-Length: ";
    size_t at = head.find(field);
    if (at == std::string::npos) return 0;
    size_t end = head.find("\r\n", at + field.size());
    std::string digits = head.substr(at + field.size(), end - at - field.size());
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(digits);
}

void resetConnection(fake::Connection& connection) {
    linger option{1, 0};
    setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    connection.close();
}

}  // namespace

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

SoakOrigin::SoakOrigin() : server_([this](fake::Connection& connection) { serve(connection); }) {}

SoakOrigin::~SoakOrigin() { server_.stop(); }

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

void SoakOrigin::problem(const std::string& text) {
    problemCount_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    if (problems_.size() < kMaxProblemsKept) problems_.push_back(text);
}

void SoakOrigin::serve(fake::Connection& connection) {
    connection.setTimeoutMs(kOriginPatienceMs);
    std::string head;
    bool headComplete = connection.readUntil("\r\n\r\n", &head);
    uint64_t id = 0;
    if (!parseCaseId(connection.received(), &id)) {
        if (!connection.received().empty()) {
            problem("origin: a request that names no case: \"" + printable(connection.received().substr(0, 200)) + "\"");
        }
        return;
    }
    RelayCase relayCase;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = cases_.find(id);
        if (found == cases_.end()) {
            problem("origin: a request for case " + std::to_string(id) + ", which the proxy should not have relayed");
            return;
        }
        relayCase = found->second;
        cases_.erase(found);
    }
    served_.fetch_add(1);
    const std::string expected = upstreamRequest(relayCase);
    // The body as long as the proxy declares it (whatever the case expects), so
    // that a wrong length shows at once instead of as a wait.
    if (headComplete) connection.readExact(declaredLength(head));
    const std::string& got = connection.received();
    bool whole = got == expected;
    bool prefix = got.size() < expected.size() && expected.compare(0, got.size(), got) == 0;
    if (!whole && !(prefix && relayCase.requestMayBeCut)) {
        problem("origin: case " + std::to_string(id) + ": the request upstream is wrong: " +
                describeDifference(expected, got));
        return;
    }
    if (!whole) return;
    bool sent = connection.send(originAnswer(relayCase));
    if (sent && relayCase.originFault == RelayCase::OriginFault::kResetMidBody) resetConnection(connection);
}

}  // namespace soak
