#include "support/fake_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace fake {

namespace {
// Upper bound of a stall, so that a forgotten stall cannot hang a test run.
constexpr auto kMaxStall = std::chrono::seconds(30);
constexpr int kStallPollMs = 10;
}  // namespace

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
    if (scripts_.empty()) scripts_.emplace_back();
}

const StreamScript& StreamPeer::nextScript() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t index = static_cast<size_t>(served_);
    ++served_;
    return scripts_[index < scripts_.size() ? index : scripts_.size() - 1];
}

void StreamPeer::serve(Connection& connection) {
    const StreamScript& script = nextScript();
    connection.readUntil("\r\n\r\n");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(connection.received());
    }
    changed_.notify_all();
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
        pollfd p{connection.fd(), POLLIN, 0};
        if (::poll(&p, 1, kStallPollMs) > 0) {
            char byte;
            if (::recv(connection.fd(), &byte, 1, MSG_DONTWAIT) <= 0) return;
        }
    }
}

std::vector<std::string> StreamPeer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

int StreamPeer::served() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return served_;
}

bool StreamPeer::waitForRequests(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(requests_.size()) >= count; });
}

void StreamPeer::releaseStalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
}

}  // namespace fake
