// The soak's traffic: each request number gives, from the run's seed, one
// exchange with the proxy (relay, index, local or a fault) together with what
// the client must get back. Relay cases are registered at the origin before
// their exchange is returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soak/channel_feed.h"
#include "soak/origin.h"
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
        kExact,        // exactly `expected`
        kNothing,      // no byte: the connection just ends
        kStrictPart,   // a strict prefix of `expected` (maybe none), then the end
        kChannelList,  // a text reply carrying a list that the raw data channel sent
        kAnything,     // the client did not wait for the answer
        kErrorAnswer,  // the proxy's own error answer with the status line `expected`
    };

    std::string kind;  // for the report
    std::string send;
    Ending ending = Ending::kRead;
    size_t readBeforeReset = 0;
    Expect expect = Expect::kExact;
    std::string expected;
    bool fault = false;
    std::string errorLine;  // an "Error: " line that the proxy must write for it
    bool warmupYpListAllowed = false;  // the channel's index may still come from its YP
};

struct TrafficOptions {
    uint64_t seed = 0;
    uint64_t requests = 0;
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
};

class Traffic {
public:
    Traffic(const TrafficOptions& options, SoakOrigin& origin, ChannelFeed& channel, const YpSet& yps,
            uint16_t proxyPort);

    // The exchange for request number `index` (0, 1, ... in the warm-up: the
    // channel's index first, then the largest relays, so that the proxy has
    // seen its biggest messages before the memory is first measured).
    Exchange make(uint64_t index, bool warmup);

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
    RelayCase relayCase(uint64_t index, uint64_t& random, int forcedSize);
    std::string indexRequest(uint64_t& random, const std::string& url);

    const TrafficOptions options_;
    SoakOrigin& origin_;
    ChannelFeed& channel_;
    const YpSet& yps_;
    const uint16_t proxyPort_;
    std::vector<IndexTarget> indexTargets_;
    const uint64_t maxFresh_;
    std::atomic<uint64_t> freshUsed_{0};
};

}  // namespace soak
