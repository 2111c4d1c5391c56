// Counters of the connections that the proxy serves, for the status page: how
// many are in service now and what each is doing, the most at once since the
// start, how many have been served, and the CONNECT tunnels. Each connection
// marks what it does through one ConnectionActivity for its whole life. The
// counters are atomic words: safe on any thread, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// What a connection in service is doing.
enum class Activity {
    kWaitingForHead,    // reading the client's request head
    kRelaying,          // relaying to the host that the request names
    kAnsweringLocally,  // the local form: empty reply, quit, status page
    kAnsweringIndex,    // the YP index service
    kTunnelling,        // a CONNECT tunnel
    kCount
};

// A copy of the counters, as the status page shows them.
struct ConnectionCounts {
    std::array<uint32_t, static_cast<size_t>(Activity::kCount)> now{};  // by Activity
    uint32_t inServiceNow = 0;
    uint32_t mostAtOnce = 0;
    uint64_t servedSinceStart = 0;
    uint64_t tunnelsSinceStart = 0;
};

class ConnectionStats {
public:
    // Counts a connection that has begun to be served, as waiting for its head.
    void connectionStarted();
    // Moves a connection in service from one activity to another.
    void moveTo(Activity from, Activity to);
    // Counts a connection that has been served to its end, in `last`.
    void connectionEnded(Activity last);

    ConnectionCounts snapshot() const;

private:
    std::array<std::atomic<uint32_t>, static_cast<size_t>(Activity::kCount)> now_{};
    std::atomic<uint32_t> inService_{0};
    std::atomic<uint32_t> mostAtOnce_{0};
    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> tunnels_{0};
};

// The proxy's counters.
extern ConnectionStats connectionStats;

// One connection's activity, counted from construction to destruction; starts
// as kWaitingForHead. Used by the connection's own thread only.
class ConnectionActivity {
public:
    explicit ConnectionActivity(ConnectionStats& stats = connectionStats);
    ~ConnectionActivity();
    ConnectionActivity(const ConnectionActivity&) = delete;
    ConnectionActivity& operator=(const ConnectionActivity&) = delete;

    void set(Activity activity);
    Activity current() const { return current_; }

private:
    ConnectionStats& stats_;
    Activity current_ = Activity::kWaitingForHead;
};
