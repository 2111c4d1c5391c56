// ServerThread serves one accepted client connection and exactly one request
// on it: the YP index service, a local reply (with the quit command) or a relay
// to the host that the request line names. It owns the client connection and
// its upstream connection and closes both when it ends. It is made and run on
// the worker thread that accepted the connection (worker_pool.h), beside the
// other connections in service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/connection_stats.h"
#include "proxy/relaying/relay.h"
#include "tovix/socket.h"

class Stream;

class ServerThread {
public:
    // Takes the connection just accepted, which has the listener's time-outs
    // (kConnectionTimeoutMs): its request head must be complete within
    // kHeadDeadlineMs from now. Bodies pass through `buffer`, which the
    // worker keeps from one connection to the next.
    ServerThread(std::unique_ptr<Socket> client, RelayBuffer& buffer);
    virtual ~ServerThread() = default;

    // Serves the connection to its end; every error ends only this connection.
    // Returns 0.
    int run();
    // Shuts the client connection down, so that run ends soon. Safe on any
    // thread while run runs.
    void shutDown() { client_->close(); }
    // Sends a 200 text/plain reply with `body`, "Connection: close" and its
    // length; to a HEAD request the same head without the body.
    virtual void replyText(Stream& stream, const std::string& body);
    // Whether the request being served is a HEAD request, whose answers from
    // this proxy carry no body.
    void setHeadOnly(bool headOnly) { headOnly_ = headOnly; }
    // The YP index service: answers a request for a YP's index.txt from the
    // stream handle, the 600-second cache or a new download. Returns false when
    // the path names no index and the request must be relayed.
    bool serveIndex(Stream& stream, const std::string& host, uint16_t port, const std::string& path);
    // What this connection is doing, for the status page.
    void setActivity(Activity activity) { activity_.set(activity); }
    ConnectionActivity& activity() { return activity_; }

private:
    const std::unique_ptr<Socket> client_;
    std::unique_ptr<TcpSocketEx> upstream_;
    RelayBuffer& buffer_;
    uint64_t acceptedAt_;  // monotonicMilliseconds
    ConnectionActivity activity_;
    bool headOnly_ = false;
};
