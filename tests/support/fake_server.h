// A TCP server on 127.0.0.1 for the fake peers of the tests. It accepts
// connections on its own thread and serves each with the handler on a thread of
// its own; finished handler threads are joined as new connections come in, so a
// long run (the soak) does not pile them up. It uses the plain sockets of
// test_sockets.h, independent of the code under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_sockets.h"

namespace fake {

// One accepted connection as a handler sees it. Reads wait at most
// `timeoutMs` (default 5 s) so a test never hangs on a silent proxy.
class Connection {
public:
    explicit Connection(RawSocket socket) : socket_(socket) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Everything received so far through this object.
    const std::string& received() const { return received_; }
    // Reads until `marker` has arrived (inclusive); false at close or time-out.
    bool readUntil(const std::string& marker, std::string* out = nullptr);
    // Reads exactly n bytes; false at close or time-out.
    bool readExact(size_t n, std::string* out = nullptr);
    // Reads whatever arrives until the peer closes or the time-out; returns it.
    std::string readToEnd();
    // Sends all bytes; false when the peer is gone.
    bool send(const std::string& data);
    // Sends the bytes in pieces of `piece` bytes with a short pause between them.
    bool sendInPieces(const std::string& data, size_t piece, int pauseMs = 1);
    void shutdownWrite();
    void close();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    RawSocket socket() const { return socket_; }
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }

private:
    int receiveMore();
    RawSocket socket_;
    int timeoutMs_ = 5000;
    std::string received_;
    size_t consumed_ = 0;
};

class Server {
public:
    using Handler = std::function<void(Connection&)>;
    // On 127.0.0.1, or on ::1 (port 0 and no connection ever when this
    // machine has no IPv6 loopback).
    explicit Server(Handler handler, Loopback loopback = Loopback::kIpv4);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const;
    int connectionCount() const { return connections_.load(); }
    // Stops accepting, shuts down every open connection and waits for the handlers.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop();
    // Joins the handler threads that have finished. REQUIRES: mutex_ held.
    void reapFinishedWorkers();

    Handler handler_;
    Loopback loopback_;
    RawSocket listener_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::vector<RawSocket> openSockets_;
};

// Whether a test client keeps its sending side open after its request.
enum class Sending { kKeepOpen, kCloseAfterRequest };

// A client connection to 127.0.0.1:port for tests: sends `request`, then reads
// until the server closes (or `timeoutMs`). Returns what arrived.
std::string exchange(uint16_t port, const std::string& request, int timeoutMs = 10000,
                     Sending sending = Sending::kKeepOpen);

// A port on 127.0.0.1 where nothing listens (bound, then released: another
// program may take it later).
uint16_t unusedPort();

// A port on 127.0.0.1 that refuses every connection for this object's life:
// held bound without a listener, so that no other program can take it, however
// long a run lasts on a machine shared with other tests.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;  // before socket_, which sets it
    RawSocket socket_ = kNoSocket;
};

}  // namespace fake
