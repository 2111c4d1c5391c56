#include "soak/client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_server.h"

namespace soak {

namespace {

// Header lines sent without end stop here at the latest.
constexpr size_t kMostEndlessBytes = 16 * 1024 * 1024;

using fake::RawSocket;

class Socket {
public:
    explicit Socket(RawSocket socket) : socket_(socket) {}
    ~Socket() {
        if (socket_ != fake::kNoSocket) fake::closeSocket(socket_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    RawSocket raw() const { return socket_; }

    void reset() {
        fake::resetSocket(socket_);
        socket_ = fake::kNoSocket;
    }

private:
    RawSocket socket_;
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends until done or the proxy stops taking bytes (it may close early on a fault).
void sendAll(RawSocket socket, const std::string& bytes) { fake::sendAll(socket, bytes); }

// The head in pieces with a pause after each; the body after it at once.
void sendDripped(RawSocket socket, const std::string& bytes, size_t piece, int pauseMs) {
    size_t headEnd = bytes.find("\r\n\r\n");
    size_t dripped = headEnd == std::string::npos ? bytes.size() : headEnd + 4;
    for (size_t at = 0; at < dripped; at += piece) {
        sendAll(socket, bytes.substr(at, std::min(piece, dripped - at)));
        if (at + piece < dripped) sleepMs(pauseMs);
    }
    sendAll(socket, bytes.substr(dripped));
}

// Header lines without end: sends blocks of them until the proxy answers or
// closes, the bound is reached or the proxy stops reading for `patienceMs`.
void sendEndlessLines(RawSocket socket, int patienceMs) {
    std::string block;
    for (int n = 0; block.size() < 16 * 1024; ++n) block += "X-Endless-" + std::to_string(n) + ": and more\r\n";
    for (size_t sent = 0; sent < kMostEndlessBytes;) {
        if (!fake::waitWritableOnly(socket, patienceMs)) return;
        std::ptrdiff_t n = fake::sendSomeNow(socket, block.data(), block.size());
        if (n < 0 && fake::lastCallWouldBlock()) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads until the end of the connection, `limit` bytes, `marker` or a silence of `patienceMs`.
void readUpTo(RawSocket socket, size_t limit, int patienceMs, ClientResult& result, const char* marker = nullptr) {
    char buffer[65536];
    while (result.received.size() < limit) {
        if (marker && result.received.find(marker) != std::string::npos) return;
        if (!fake::waitReadable(socket, patienceMs)) {
            result.timedOut = true;
            return;
        }
        size_t want = std::min(sizeof buffer, limit - result.received.size());
        std::ptrdiff_t got = fake::receiveSome(socket, buffer, want);
        if (got <= 0) return;
        result.received.append(buffer, static_cast<size_t>(got));
    }
}

void sendRequest(RawSocket socket, const Exchange& exchange, int patienceMs, ClientResult& result) {
    if (exchange.silentMs > 0) sleepMs(exchange.silentMs);
    if (exchange.dripPiece > 0) {
        sendDripped(socket, exchange.send, exchange.dripPiece, exchange.dripPauseMs);
    } else {
        sendAll(socket, exchange.send);
    }
    if (exchange.endlessLines) sendEndlessLines(socket, patienceMs);
    if (exchange.afterHeadIf.empty()) return;
    readUpTo(socket, SIZE_MAX, patienceMs, result, "\r\n\r\n");
    if (result.received.rfind(exchange.afterHeadIf, 0) == 0) sendAll(socket, exchange.afterHead);
}

void finish(Socket& socket, const Exchange& exchange, int patienceMs, ClientResult& result) {
    using Ending = Exchange::Ending;
    switch (exchange.ending) {
        case Ending::kRead:
            readUpTo(socket.raw(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kHalfCloseThenRead:
            fake::shutdownWrite(socket.raw());
            readUpTo(socket.raw(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kClose: {
            // Whatever already arrived, without waiting for more.
            char buffer[4096];
            std::ptrdiff_t got = fake::receiveSomeNow(socket.raw(), buffer, sizeof buffer);
            if (got > 0) result.received.assign(buffer, static_cast<size_t>(got));
            break;
        }
        case Ending::kReset:
            socket.reset();
            break;
        case Ending::kReadSomeThenReset:
            readUpTo(socket.raw(), exchange.readBeforeReset, patienceMs, result);
            socket.reset();
            break;
    }
}

}  // namespace

std::vector<ClientResult> runExchange(uint16_t proxyPort, const Exchange& exchange, int patienceMs) {
    const size_t copies = std::max(1, exchange.copies);
    std::vector<ClientResult> results(copies);
    std::vector<std::unique_ptr<Socket>> sockets;
    // All copies connect and send before any reads, so that they are in flight together.
    for (size_t n = 0; n < copies; ++n) {
        sockets.push_back(std::make_unique<Socket>(fake::connectTo(proxyPort)));
        if (sockets.back()->raw() == fake::kNoSocket) return results;
        results[n].connected = true;
        sendRequest(sockets[n]->raw(), exchange, patienceMs, results[n]);
    }
    for (size_t n = 0; n < copies; ++n) finish(*sockets[n], exchange, patienceMs, results[n]);
    return results;
}

}  // namespace soak
