/*
 * Supplies the scripted stream peer for tests: a thread-safe log of request heads, HTTP stream
 * heads, a probe for a vanished client, and StreamPeer, which plays one script per connection.
 * Each connection takes the next script in arrival order, the last one repeating, logs the request
 * head, sends the head and the pieces with optional pacing, and may then stall with the connection
 * open. A stall ends when the client goes away, releaseStalls is called or the upper bound passes;
 * served_ and released_ share one mutex.
 */
#include "support/fake_stream.h"

#include <chrono>
#include <thread>

namespace fake {

namespace {
// Upper bound of a stall, so that a forgotten stall cannot hang a test run.
constexpr auto kMaxStall = std::chrono::seconds(30);
constexpr int kStallPollMs = 10;
}  // namespace

void RequestLog::add(std::string request) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(std::move(request));
    }
    // Notified after the lock is released; waiters recheck the count under the lock.
    changed_.notify_all();
}

std::vector<std::string> RequestLog::all() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool RequestLog::waitFor(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(requests_.size()) >= count; });
}

bool clientGone(RawSocket socket, int waitMs) {
    if (!waitReadable(socket, waitMs)) return false;
    char buffer[256];
    std::ptrdiff_t got = receiveSomeNow(socket, buffer, sizeof buffer);
    // Zero is an orderly close and a failure other than would-block a broken socket; readable data
    // returns false and the bytes read are dropped.
    return got == 0 || (got < 0 && !lastCallWouldBlock());
}

std::string streamOkHead(const std::string& channelId) {
    return "HTTP/1.0 200 OK\r\n"
           "Server: PeerCast/0.1218 (YT50)\r\n"
           "Accept-Ranges: none\r\n"
           "x-audiocast-name: index\r\n"
           "x-audiocast-bitrate: 0\r\n"
           "x-audiocast-genre: \r\n"
           "x-audiocast-description: \r\n"
           "x-audiocast-url:\r\n"
           "x-peercast-channelid: " + channelId + "\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "Content-Type: application/octet-stream\r\n"
           "\r\n";
}

std::string streamFailureHead(const std::string& statusLine) { return statusLine + "\r\n\r\n"; }

StreamPeer::StreamPeer(std::vector<StreamScript> scripts) : scripts_(std::move(scripts)) {
    // An empty list gets one default script so nextScript always has an entry.
    if (scripts_.empty()) scripts_.emplace_back();
}

const StreamScript& StreamPeer::nextScript() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t index = static_cast<size_t>(served_);
    ++served_;
    // Example: with two scripts, connections 1, 2 and 3 get scripts 0, 1 and 1.
    return scripts_[index < scripts_.size() ? index : scripts_.size() - 1];
}

void StreamPeer::serve(Connection& connection) {
    const StreamScript& script = nextScript();
    connection.readUntil("\r\n\r\n");
    requests_.add(connection.received());
    if (!connection.send(script.head)) return;
    for (size_t at = 0; at < script.pieces.size(); ++at) {
        if (at > 0 && script.paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.paceMs));
        if (!connection.send(script.pieces[at])) return;
    }
    if (script.ending == StreamScript::Ending::kStall) stall(connection);
}

// Holds the connection open; returns when the client closes or shuts it down,
// when the stall is released or when the server stops (it shuts the fd down).
void StreamPeer::stall(Connection& connection) {
    auto deadline = std::chrono::steady_clock::now() + kMaxStall;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (released_) return;
        }
        // Each poll waits at most kStallPollMs, so released_ is rechecked about every 10 ms.
        if (clientGone(connection.socket(), kStallPollMs)) return;
    }
}

int StreamPeer::served() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return served_;
}

void StreamPeer::releaseStalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
}

}  // namespace fake
