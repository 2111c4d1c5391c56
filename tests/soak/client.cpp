#include "soak/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_server.h"

namespace soak {

namespace {

// Header lines sent without end stop here at the latest.
constexpr size_t kMostEndlessBytes = 16 * 1024 * 1024;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    void reset() {
        linger option{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends until done or the proxy stops taking bytes (it may close early on a fault).
void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

// The head in pieces with a pause after each; the body after it at once.
void sendDripped(int fd, const std::string& bytes, size_t piece, int pauseMs) {
    size_t headEnd = bytes.find("\r\n\r\n");
    size_t dripped = headEnd == std::string::npos ? bytes.size() : headEnd + 4;
    for (size_t at = 0; at < dripped; at += piece) {
        sendAll(fd, bytes.substr(at, std::min(piece, dripped - at)));
        if (at + piece < dripped) sleepMs(pauseMs);
    }
    sendAll(fd, bytes.substr(dripped));
}

// Header lines without end: sends blocks of them until the proxy answers or
// closes, the bound is reached or the proxy stops reading for `patienceMs`.
void sendEndlessLines(int fd, int patienceMs) {
    std::string block;
    for (int n = 0; block.size() < 16 * 1024; ++n) block += "X-Endless-" + std::to_string(n) + ": and more\r\n";
    for (size_t sent = 0; sent < kMostEndlessBytes;) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int ready = ::poll(&p, 1, patienceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & ~POLLOUT) != 0) return;
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads until the end of the connection, `limit` bytes, `marker` or a silence of `patienceMs`.
void readUpTo(int fd, size_t limit, int patienceMs, ClientResult& result, const char* marker = nullptr) {
    char buffer[65536];
    while (result.received.size() < limit) {
        if (marker && result.received.find(marker) != std::string::npos) return;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, patienceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result.timedOut = true;
            return;
        }
        size_t want = std::min(sizeof buffer, limit - result.received.size());
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        result.received.append(buffer, static_cast<size_t>(got));
    }
}

void sendRequest(int fd, const Exchange& exchange, int patienceMs, ClientResult& result) {
    if (exchange.silentMs > 0) sleepMs(exchange.silentMs);
    if (exchange.dripPiece > 0) {
        sendDripped(fd, exchange.send, exchange.dripPiece, exchange.dripPauseMs);
    } else {
        sendAll(fd, exchange.send);
    }
    if (exchange.endlessLines) sendEndlessLines(fd, patienceMs);
    if (exchange.afterHeadIf.empty()) return;
    readUpTo(fd, SIZE_MAX, patienceMs, result, "\r\n\r\n");
    if (result.received.rfind(exchange.afterHeadIf, 0) == 0) sendAll(fd, exchange.afterHead);
}

void finish(Socket& socket, const Exchange& exchange, int patienceMs, ClientResult& result) {
    using Ending = Exchange::Ending;
    switch (exchange.ending) {
        case Ending::kRead:
            readUpTo(socket.fd(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kHalfCloseThenRead:
            ::shutdown(socket.fd(), SHUT_WR);
            readUpTo(socket.fd(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kClose: {
            // Whatever already arrived, without waiting for more.
            char buffer[4096];
            ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) result.received.assign(buffer, static_cast<size_t>(got));
            break;
        }
        case Ending::kReset:
            socket.reset();
            break;
        case Ending::kReadSomeThenReset:
            readUpTo(socket.fd(), exchange.readBeforeReset, patienceMs, result);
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
        if (sockets.back()->fd() < 0) return results;
        results[n].connected = true;
        sendRequest(sockets[n]->fd(), exchange, patienceMs, results[n]);
    }
    for (size_t n = 0; n < copies; ++n) finish(*sockets[n], exchange, patienceMs, results[n]);
    return results;
}

}  // namespace soak
