// The stream side of a fake local PeerCast server. A connection whose request
// is "GET /stream/..." gets what a real server sends: a status line and
// headers ending CR LF, then raw bytes until the connection ends (no length,
// no chunking). Each connection plays the next script (the last one repeats);
// the request bytes are recorded. Handlers run on the fake server's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace fake {

// "HTTP/1.0 200 OK" and the headers of a real server, ending in the empty line.
std::string streamOkHead(const std::string& channelId = "0123456789ABCDEF0123456789ABCDEF");
// A failure as a real server answers it: the bare status line and an empty line.
std::string streamFailureHead(const std::string& statusLine);

// The stream requests that a fake has received, for tests to read and wait for.
// Safe to use from any thread.
class RequestLog {
public:
    void add(std::string request);
    std::vector<std::string> all() const;
    // Waits until `count` requests have arrived.
    bool waitFor(int count, int timeoutMs) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
};

// Waits up to `waitMs` for news from a stream client: true when it has closed
// or the socket was shut down; bytes it sends meanwhile are read and dropped.
bool clientGone(RawSocket socket, int waitMs);

// What one stream connection gets after its request.
struct StreamScript {
    enum class Ending { kClose, kStall };

    std::string head = streamOkHead();
    std::vector<std::string> pieces;  // sent in order, `paceMs` apart
    int paceMs = 0;
    // kClose closes after the last piece; kStall keeps the connection open
    // until the client closes it, releaseStalls() or the server stops.
    Ending ending = Ending::kClose;
};

class StreamPeer {
public:
    explicit StreamPeer(std::vector<StreamScript> scripts);

    // Serves one connection; a dispatcher may already have read its first bytes.
    void serve(Connection& connection);

    std::vector<std::string> requests() const { return requests_.all(); }
    int served() const;
    // Waits until `count` connections have sent their request.
    bool waitForRequests(int count, int timeoutMs = 5000) const { return requests_.waitFor(count, timeoutMs); }
    // Ends every stall, now and later.
    void releaseStalls();

private:
    const StreamScript& nextScript();
    void stall(Connection& connection);

    std::vector<StreamScript> scripts_;
    RequestLog requests_;
    mutable std::mutex mutex_;
    int served_ = 0;
    bool released_ = false;
};

// A local server that speaks only the stream side.
class StreamServer {
public:
    explicit StreamServer(std::vector<StreamScript> scripts)
        : peer(std::move(scripts)), server([this](Connection& connection) { peer.serve(connection); }) {}
    ~StreamServer() {
        peer.releaseStalls();
        server.stop();
    }

    uint16_t port() const { return server.port(); }
    std::string address() const { return server.address(); }

    StreamPeer peer;
    Server server;
};

}  // namespace fake
