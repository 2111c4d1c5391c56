/*
 * Serves the far end of the CONNECT tunnels. add() files a case under the mutex. serve(), run by
 * the server for each connection, reads the id line, takes that case out of the map, compares the
 * client's bytes up to its half-close, then sends the case's bytes in the order its Peer mode
 * sets. Mismatches are counted, and the first few are kept as text.
 */
#include "soak/tunnel_peer.h"

#include "soak/origin.h"
#include "soak/wire.h"

namespace soak {

namespace {

constexpr int kPeerPatienceMs = 65000;
constexpr size_t kMaxProblemsKept = 50;

std::string idLine(const TunnelCase& c) { return "tunnel " + std::to_string(c.id) + "\n"; }

}  // namespace

// For id 3 the client sends "tunnel 3\n" plus patternBytes(7, upSize), and the peer returns
// patternBytes(8, downSize). Odd seeds go up and even seeds go down, so no two streams of
// different tunnels share a seed.
std::string tunnelUpBytes(const TunnelCase& c) { return idLine(c) + patternBytes(c.id * 2 + 1, c.upSize); }

std::string tunnelDownBytes(const TunnelCase& c) { return patternBytes(c.id * 2 + 2, c.downSize); }

TunnelPeer::TunnelPeer() : server_([this](fake::Connection& connection) { serve(connection); }) {}

TunnelPeer::~TunnelPeer() { server_.stop(); }

void TunnelPeer::add(const TunnelCase& tunnelCase) {
    std::lock_guard<std::mutex> guard(mutex_);
    cases_[tunnelCase.id] = tunnelCase;
}

std::vector<std::string> TunnelPeer::problems() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
}

void TunnelPeer::problem(const std::string& text) {
    problemCount_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    if (problems_.size() < kMaxProblemsKept) problems_.push_back(text);
}

void TunnelPeer::serve(fake::Connection& connection) {
    connection.setTimeoutMs(kPeerPatienceMs);
    std::string line;
    if (!connection.readUntil("\n", &line)) {
        // A connection that ends before sending any byte is not reported.
        if (!connection.received().empty()) problem("tunnel peer: no id line in \"" + connection.received().substr(0, 80) + "\"");
        return;
    }
    TunnelCase c;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        uint64_t id = line.size() > 8 && line.rfind("tunnel ", 0) == 0 ? std::stoull(line.substr(7)) : 0;
        auto found = cases_.find(id);
        if (found == cases_.end()) {
            // The problem is recorded inline because problem() would lock mutex_, which is already
            // held here.
            problemCount_.fetch_add(1);
            if (problems_.size() < kMaxProblemsKept) problems_.push_back("tunnel peer: an unknown tunnel: " + line);
            return;
        }
        c = found->second;
        // Erasing the case lets each one be served once; a second connection with the same id is
        // reported as unknown.
        cases_.erase(found);
    }
    served_.fetch_add(1);
    const std::string down = tunnelDownBytes(c);
    if (c.peer == TunnelCase::Peer::kFirst && !connection.send(down)) return;
    std::string rest = connection.readToEnd();  // up to the half-close
    const std::string expected = tunnelUpBytes(c);
    // On a mismatch the peer sends nothing back; a kFirst case has already sent its bytes.
    if (line + rest != expected) {
        problem("tunnel peer: tunnel " + std::to_string(c.id) + ": wrong bytes: " + describeDifference(expected, line + rest));
        return;
    }
    if (c.peer == TunnelCase::Peer::kAfterReading) connection.send(down);
    if (c.peer == TunnelCase::Peer::kResetsMidway && connection.send(down.substr(0, down.size() / 2))) {
        connection.reset();
    }
}

}  // namespace soak
