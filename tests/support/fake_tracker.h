// A fake tracker on 127.0.0.1 for tests of the port check. It reads the
// client's "pcp\n" atom and "helo" parent with its children, records those
// bytes, answers with an "oleh" parent, its children and (unless told not to)
// the atoms that real trackers send next, each header and content in its own
// send, and then holds the connection until the client leaves.
// Runs on the threads of fake::Server.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/pcp_encoder.h"

namespace fake {

struct TrackerReply {
    std::string parentId = "oleh";
    // Children of the parent, e.g. port, keyc, keyn, keyp, in sending order.
    std::vector<PcpAtom> children;
    // After the children: "ok\0\0" (int 0) and a parent "root". False: nothing
    // more, so a reader of one atom beyond the children waits for its time-out.
    bool extraAtoms = true;
    // When not empty, sent instead of all of the above.
    std::vector<PcpAtom> custom;

    // A reply confirming `port` and carrying the three keys (16 bytes each).
    static TrackerReply withKeys(uint16_t port, const std::string& current, const std::string& next,
                                 const std::string& previous);
    std::vector<PcpAtom> atoms() const;
};

class FakeTracker {
public:
    explicit FakeTracker(TrackerReply reply = TrackerReply());

    void setReply(TrackerReply reply);
    std::string host() const { return "127.0.0.1"; }
    uint16_t port() const { return server_.port(); }
    int connectionCount() const { return server_.connectionCount(); }
    // The bytes of the last request, exactly as received.
    std::string lastRequest() const;
    // Connections that the client closed after the reply (not the fake's time-out).
    int closedByClient() const { return closedByClient_.load(); }

private:
    void serve(Connection& connection);

    mutable std::mutex mutex_;  // guards the two fields below
    TrackerReply reply_;
    std::string lastRequest_;
    std::atomic<int> closedByClient_{0};
    Server server_;  // last: its threads stop before the fields above go
};

}  // namespace fake
