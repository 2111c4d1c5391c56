// The soak's traffic: each request number gives, from the run's seed, one
// exchange with the proxy (relay, index, tunnel, local, an idle or slow client,
// or a fault) together with what the client must get back. Relay and tunnel
// cases are registered at the origin and the tunnel peer before their exchange
// is returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soak/channel_feed.h"
#include "soak/origin.h"
#include "soak/soak_yp.h"
#include "soak/tunnel_peer.h"
#include "support/fake_server.h"
#include "support/fake_yp.h"

namespace soak {

struct Exchange {
    enum class Ending {
        kRead,               // read the answer to the end
        kHalfCloseThenRead,  // close the sending side, then read
        kClose,              // close without reading
        kReset,              // reset without reading (SO_LINGER 0)
        kReadSomeThenReset,  // read `readBeforeReset` bytes, then reset
    };
    enum class Expect {
        kExact,        // exactly `expected` (at every copy)
        kError,        // the proxy's short error answer with `errorStatus`, its cause on one line
        kNothing,      // no byte: the connection just ends
        kStrictPart,   // a strict prefix of `expected` (maybe none), then the end
        kChannelList,  // a text reply carrying a list that the raw data channel sent
        kAnything,     // the client did not wait for the answer
    };

    std::string kind;  // for the report
    std::string send;
    int silentMs = 0;             // connected, nothing sent for this long first
    size_t dripPiece = 0;         // `send` goes in pieces of this many bytes ...
    int dripPauseMs = 0;          // ... with this pause between them
    bool endlessLines = false;    // after `send`, header lines without end
    std::string afterHeadIf;      // when the proxy's first head begins so, ...
    std::string afterHead;        // ... these bytes follow it (a body after 100, a tunnel's bytes)
    int copies = 1;               // connections sending the same at once
    Ending ending = Ending::kRead;
    size_t readBeforeReset = 0;
    Expect expect = Expect::kExact;
    std::string expected;
    int errorStatus = 0;
    bool errorOrNothing = false;  // kError, or no byte at all
    bool fault = false;
    std::string errorLine;  // an "Error: " or "Refused " line that the proxy must write for it
    bool warmupYpListAllowed = false;  // the channel's index may still come from its YP
};

// What of the proxy the traffic exercises. Everything is on by default; a part
// can be left out (--without NAME) to soak a proxy that does not have it yet.
struct Features {
    bool concurrency = true;  // "clients": silent and dripping clients, slow origins and YPs
    bool indexBounds = true;  // "index": oversized lists, distinct index URLs, one download per URL
    bool http11 = true;       // "http11": every method's body, chunked, Expect, header lines in order, endless heads, error answers
    bool tunnels = true;      // "tunnels": CONNECT and IPv6 origins
    bool ownPageGuard = true; // "guard": requests to the proxy from other sites or by other names, refused
};

struct TrafficOptions {
    uint64_t seed = 0;
    uint64_t requests = 0;
    Features features;
    bool heldOnly = false;  // the relay before streaming: no HEAD, 1xx, 204, 304 or loop cases
    // Also resets inside bodies that have no declared length (a client's POST,
    // an origin's answer): the proxy must not pass on what it got as if whole.
    bool strictResets = false;
};

// The YPs of the index requests (the channel's YP is part of ChannelFeed).
class YpSet {
public:
    YpSet();
    fake::FakeYp plain;
    fake::FakeYp gzip;
    fake::FakeYp shortBody;  // declares more than it sends, then closes
    fake::FakeYp missing;    // 404
    fake::FakeYp cut;        // gzip, closes inside the deflate data
    SoakYp paths;            // slow, grouped, distinct, oversized and endless lists
};

class Traffic {
public:
    Traffic(const TrafficOptions& options, SoakOrigin& origin, TunnelPeer& tunnelPeer, ChannelFeed& channel,
            const YpSet& yps, uint16_t proxyPort);

    // The exchange for request number `index` (0, 1, ... in the warm-up: the
    // channel's index first, then the largest relays, so that the proxy has
    // seen its biggest messages before the memory is first measured).
    Exchange make(uint64_t index, bool warmup);
    // A request for the list past the proxy's cap, with or without its length.
    Exchange listPastCap(bool declared, uint64_t seed);

private:
    struct IndexTarget {
        const fake::FakeYp* yp;
        std::string path;
        std::string body;
        std::string kind;
    };

    Exchange relay(uint64_t index, uint64_t& random, int forcedSize, bool throughProxyUrl = false);
    Exchange relayFault(uint64_t index, uint64_t& random);
    Exchange clientFault(uint64_t index, uint64_t& random);
    Exchange index(uint64_t& random, const IndexTarget& target);
    Exchange channelIndex(uint64_t& random, bool warmup);
    Exchange freshIndex(uint64_t index, uint64_t& random);
    Exchange local(uint64_t index, uint64_t& random);
    Exchange distinctIndex(uint64_t index, uint64_t& random);
    Exchange slowIndex(uint64_t index, uint64_t& random);
    Exchange slowGoodIndex(uint64_t pauseStep, uint64_t list, uint64_t& random);
    Exchange rotatingGoodIndex(uint64_t which, uint64_t& random);
    Exchange groupIndex(uint64_t index, uint64_t& random);
    Exchange pastLimitIndex(uint64_t& random, const std::string& path);
    Exchange tunnel(uint64_t index, uint64_t& random);
    Exchange tunnelFault(uint64_t index, uint64_t& random);
    Exchange idleClient(uint64_t index, uint64_t& random);
    Exchange endlessRequest(uint64_t index, uint64_t& random);
    Exchange framingFault(uint64_t index, uint64_t& random);
    Exchange refusedRequest(uint64_t index, uint64_t& random);
    // The Host a client sends: for the prefixed form, a name of the proxy
    // (as a list reader sends it); else the origin's.
    std::string clientHost(const RelayCase& c) const;
    // The answer that a client whose request failed gets: an error answer
    // from the HTTP/1.1 relay, nothing before it.
    void failWith(Exchange& e, int status) const;
    RelayCase relayCase(uint64_t index, uint64_t& random, int forcedSize);
    void addMessageFeatures(RelayCase& c, uint64_t& random, int forced);
    std::string indexRequest(uint64_t& random, const std::string& url);

    const TrafficOptions options_;
    SoakOrigin& origin_;
    TunnelPeer& tunnelPeer_;
    ChannelFeed& channel_;
    const YpSet& yps_;
    const uint16_t proxyPort_;
    std::vector<IndexTarget> indexTargets_;
    const uint64_t maxFresh_;
    const fake::RefusedPort unreachable_;  // nothing listens there, for the whole run
    std::atomic<uint64_t> freshUsed_{0};
    std::atomic<uint64_t> keptGroups_{0};  // groups whose new URL succeeds, so far
};

}  // namespace soak
