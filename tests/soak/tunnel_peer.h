// The far end of the soak's CONNECT tunnels: a server on 127.0.0.1 that takes
// opaque bytes and answers with others. The client's bytes begin with
// "tunnel <id>\n"; the peer reads them up to the client's half-close (which
// the tunnel passes on), checks them byte for byte against the registered
// case, then sends the case's own bytes and closes. A case may have the peer
// send first, or reset after part of its bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace soak {

struct TunnelCase {
    enum class Peer {
        kAfterReading,   // reads to the half-close, then sends its bytes and closes
        kFirst,          // sends its bytes at once, then reads to the half-close and closes
        kResetsMidway,   // reads to the half-close, sends half its bytes and resets
    };
    uint64_t id = 0;
    size_t upSize = 0;    // pattern bytes after the "tunnel <id>\n" line
    size_t downSize = 0;  // the peer's bytes
    Peer peer = Peer::kAfterReading;
};

// What the client sends through the tunnel, and what the peer sends back.
std::string tunnelUpBytes(const TunnelCase& c);
std::string tunnelDownBytes(const TunnelCase& c);

class TunnelPeer {
public:
    TunnelPeer();
    ~TunnelPeer();

    uint16_t port() const { return server_.port(); }
    // Registers a case before its CONNECT is sent.
    void add(const TunnelCase& tunnelCase);
    int problemCount() const { return problemCount_.load(); }
    std::vector<std::string> problems() const;
    int tunnelsServed() const { return served_.load(); }

private:
    void serve(fake::Connection& connection);
    void problem(const std::string& text);

    mutable std::mutex mutex_;
    std::map<uint64_t, TunnelCase> cases_;  // guarded by mutex_
    std::vector<std::string> problems_;     // guarded by mutex_
    std::atomic<int> problemCount_{0};
    std::atomic<int> served_{0};
    fake::Server server_;  // last: its handlers use the members above
};

}  // namespace soak
