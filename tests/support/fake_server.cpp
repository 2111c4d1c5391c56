/*
 * Implements the buffered connection and threaded accepting server behind the fake peers, plus
 * small client helpers. A Connection keeps every received byte in received_ with a consumed_
 * offset into it, so readUntil, readExact and readToEnd serve from that buffer and call
 * receiveMore only when it falls short. Server's accept thread starts each handler on its own
 * thread, recording its socket in openSockets_ and its thread in workers_ under mutex_; stop ends
 * accepting, shuts open sockets down so blocked handlers return, and joins every worker.
 */
#include "support/fake_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace fake {

Connection::~Connection() { close(); }

int Connection::receiveMore() {
    // -1 stands for a closed socket, a time-out, a peer close or an error alike.
    if (socket_ == kNoSocket || !waitReadable(socket_, timeoutMs_)) return -1;
    char buffer[8192];
    std::ptrdiff_t got = receiveSome(socket_, buffer, sizeof buffer);
    if (got <= 0) return -1;
    received_.append(buffer, static_cast<size_t>(got));
    return static_cast<int>(got);
}

bool Connection::readUntil(const std::string& marker, std::string* out) {
    for (;;) {
        // The search starts at consumed_, so a marker already read is not found again; bytes past
        // the marker stay buffered for the next read.
        size_t at = received_.find(marker, consumed_);
        if (at != std::string::npos) {
            size_t end = at + marker.size();
            if (out) *out = received_.substr(consumed_, end - consumed_);
            consumed_ = end;
            return true;
        }
        if (receiveMore() < 0) return false;
    }
}

bool Connection::readExact(size_t n, std::string* out) {
    // Example: with 10 bytes buffered and 4 consumed, readExact(8) receives again until at least 2
    // more bytes arrive.
    while (received_.size() - consumed_ < n) {
        if (receiveMore() < 0) return false;
    }
    if (out) *out = received_.substr(consumed_, n);
    consumed_ += n;
    return true;
}

std::string Connection::readToEnd() {
    // Loops until the peer closes or one wait exceeds timeoutMs_.
    while (receiveMore() >= 0) {
    }
    std::string rest = received_.substr(consumed_);
    consumed_ = received_.size();
    return rest;
}

bool Connection::send(const std::string& data) { return socket_ != kNoSocket && sendAll(socket_, data); }

bool Connection::sendInPieces(const std::string& data, size_t piece, int pauseMs) {
    for (size_t at = 0; at < data.size(); at += piece) {
        if (!send(data.substr(at, piece))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

void Connection::shutdownWrite() {
    if (socket_ != kNoSocket) fake::shutdownWrite(socket_);
}

void Connection::close() {
    if (socket_ != kNoSocket) {
        closeSocket(socket_);
        socket_ = kNoSocket;
    }
}

void Connection::reset() {
    if (socket_ != kNoSocket) {
        resetSocket(socket_);
        socket_ = kNoSocket;
    }
}

Server::Server(Handler handler, Loopback loopback) : handler_(std::move(handler)), loopback_(loopback) {
    listener_ = listenOnLoopback(loopback, &port_);
    // When listening fails no accept thread starts.
    if (listener_ != kNoSocket) acceptThread_ = std::thread([this] { acceptLoop(); });
}

std::string Server::address() const {
    std::string port = std::to_string(port_);
    return loopback_ == Loopback::kIpv6 ? "[::1]:" + port : "127.0.0.1:" + port;
}

Server::~Server() { stop(); }

void Server::acceptLoop() {
    while (!stopping_.load()) {
        // The 50 ms poll lets the loop notice stopping_ instead of blocking in accept.
        if (!waitReadable(listener_, 50)) continue;
        RawSocket socket = acceptFrom(listener_);
        if (socket == kNoSocket) continue;
        connections_.fetch_add(1);
        std::lock_guard<std::mutex> guard(mutex_);
        reapFinishedWorkers();
        openSockets_.push_back(socket);
        // The shared flag lets reapFinishedWorkers find ended threads without joining; it is set
        // only after the socket has left openSockets_.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, socket, done] {
            {
                Connection connection(socket);
                try {
                    handler_(connection);
                } catch (...) {
                }
                std::lock_guard<std::mutex> inner(mutex_);
                // Removed before the Connection closes the socket at the end of this block, so
                // stop never shuts down a descriptor already closed.
                openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), socket), openSockets_.end());
            }
            done->store(true);
        });
        workers_.push_back(Worker{std::move(thread), std::move(done)});
    }
}

void Server::reapFinishedWorkers() {
    // Unfinished workers move to the front; those from finished on have set done and are joined.
    auto finished = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
    workers_.erase(finished, workers_.end());
}

void Server::stop() {
    // The exchange makes any later stop, including the destructor's, do nothing.
    if (stopping_.exchange(true)) return;
    // Joining the accept thread first means no worker is added after workers_ is taken below.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_ != kNoSocket) closeSocket(listener_);
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (RawSocket socket : openSockets_) shutdownBoth(socket);
        workers.swap(workers_);
    }
    // Joined outside the lock because each ending handler takes mutex_ to remove its socket.
    for (auto& worker : workers) worker.thread.join();
}

std::string exchange(uint16_t port, const std::string& request, int timeoutMs, Sending sending) {
    RawSocket socket = connectTo(port);
    // A failed connect gives this text instead of a reply.
    if (socket == kNoSocket) return "(connect failed)";
    Connection connection(socket);
    connection.setTimeoutMs(timeoutMs);
    connection.send(request);
    // With kCloseAfterRequest the server sees end of input after the request.
    if (sending == Sending::kCloseAfterRequest) connection.shutdownWrite();
    return connection.readToEnd();
}

uint16_t unusedPort() {
    uint16_t port = 0;
    // The port is bound, read and released at once.
    closeSocket(listenOnLoopback(Loopback::kIpv4, &port));
    return port;
}

RefusedPort::RefusedPort() : socket_(bindWithoutListening(&port_)) {}

RefusedPort::~RefusedPort() { closeSocket(socket_); }

}  // namespace fake
