// A fake local PeerCast server on 127.0.0.1 for tests. It looks at the first 4
// bytes of each connection: "pcp\n" gets the session-id exchange as a real
// server answers it (each atom header and content in its own send, then the
// connection closes); anything else goes to the optional handler (stream
// requests), or the connection is closed. Runs on the threads of fake::Server.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/pcp_encoder.h"

namespace fake {

// The 16-byte session id the fake answers with unless told otherwise.
extern const std::string kFakeSessionId;

// The answer to "pcp\n" + "helo".
struct PeerCastReply {
    std::string sid = kFakeSessionId;  // content of the "sid\0" child
    std::string parentId = "oleh";
    // One "sid" child and nothing after it; otherwise agnt, sid, ver, rip and
    // port, then a top-level "quit" (the real server's 109 bytes for a 16-byte sid).
    bool sidOnly = false;
    // When not empty, sent instead of all of the above.
    std::vector<PcpAtom> custom;

    std::vector<PcpAtom> atoms() const;
};

class FakePeerCast {
public:
    // Serves a connection that does not start with "pcp\n"; `head` holds the
    // 4 bytes already read from it.
    using OtherHandler = std::function<void(Connection& connection, const std::string& head)>;

    explicit FakePeerCast(PeerCastReply reply = PeerCastReply(), OtherHandler other = OtherHandler());

    void setReply(PeerCastReply reply);
    void setOtherHandler(OtherHandler other);

    std::string host() const { return "127.0.0.1"; }
    uint16_t port() const { return server_.port(); }
    // Session-id exchanges answered so far.
    int sessionExchanges() const { return sessionExchanges_.load(); }
    // The bytes of the last session-id request.
    std::string lastRequest() const;

private:
    void serve(Connection& connection);
    void answerSessionId(Connection& connection);

    mutable std::mutex mutex_;  // guards the three fields below
    PeerCastReply reply_;
    OtherHandler other_;
    std::string lastRequest_;
    std::atomic<int> sessionExchanges_{0};
    Server server_;  // last: its threads stop before the fields above go
};

}  // namespace fake
