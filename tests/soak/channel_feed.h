// The raw data channel of the soak: a YP whose list names the channel, a local
// PeerCast server that answers the session-id exchange and serves the channel
// live, and the channel's tracker. Once the proxy's stream handle has asked for
// the channel, a feeder thread sends a frame every `frameIntervalMs` with a new
// list in it; the keys rotate (each frame announces the current and the next
// key, encrypted with the current one; the first period uses the tracker's key)
// and some frames go out with a flipped byte, never two of them close together,
// so that the handle must survive them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_peercast.h"
#include "support/fake_tracker.h"
#include "support/fake_yp.h"
#include "support/live_stream.h"

namespace soak {

// A YP line of 19 fields joined by "<>".
std::string channelLine(const std::string& name, const std::string& id, const std::string& tip,
                        const std::string& genre, const std::string& description, const std::string& type);

class ChannelFeed {
public:
    struct Stats {
        int framesSent = 0;
        int framesFlipped = 0;
        int streamRequests = 0;
        int trackerConnections = 0;
        int sessionExchanges = 0;
    };

    // `flipPercent`: the share of frames sent with a flipped byte once the
    // handle has settled. `limit` bounds the life of the stream connection.
    ChannelFeed(uint64_t seed, int frameIntervalMs, int flipPercent, std::chrono::milliseconds limit);
    ~ChannelFeed();

    std::string peercastAddress() const { return "127.0.0.1:" + std::to_string(peercast_.port()); }
    // The channel's index URL on its YP, and the YP's own list.
    std::string indexUrl() const { return yp_.url(); }
    const std::string& ypList() const { return ypList_; }

    void start();
    void stop();
    // The number of the frame that carried `list`; -1 when no frame did.
    int frameOf(const std::string& list) const;
    int lastFrame() const { return frames_.load(); }
    Stats stats() const;

private:
    void feed();
    std::string frameBytes(int number, uint32_t sendTime, int flip);
    std::string rotatingKey(int period) const;

    const uint64_t seed_;
    const int frameIntervalMs_;
    const int flipPercent_;
    std::string ypList_;
    mutable std::mutex mutex_;
    std::map<std::string, int> lists_;  // every list sent, with its frame number
    std::atomic<int> frames_{0};
    std::atomic<int> flipped_{0};
    std::atomic<bool> stopping_{false};
    std::thread feeder_;
    // The peers last: their threads use the members above and stop first.
    fake::LiveStream live_;
    fake::FakePeerCast peercast_;
    fake::FakeTracker tracker_;
    fake::FakeYp yp_;
};

}  // namespace soak
