#include "soak/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/fake_server.h"

namespace soak {

namespace {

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

// Reads until the end of the connection, `limit` bytes or a silence of `patienceMs`.
void readUpTo(int fd, size_t limit, int patienceMs, ClientResult& result) {
    char buffer[65536];
    while (result.received.size() < limit) {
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

}  // namespace

ClientResult runExchange(uint16_t proxyPort, const Exchange& exchange, int patienceMs) {
    ClientResult result;
    Socket socket(fake::connectTo(proxyPort));
    if (socket.fd() < 0) return result;
    result.connected = true;
    sendAll(socket.fd(), exchange.send);
    using Ending = Exchange::Ending;
    switch (exchange.ending) {
        case Ending::kRead:
            readUpTo(socket.fd(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kHalfCloseThenRead:
            ::shutdown(socket.fd(), SHUT_WR);
            readUpTo(socket.fd(), SIZE_MAX, patienceMs, result);
            break;
        case Ending::kClose:
            break;
        case Ending::kReset:
            socket.reset();
            break;
        case Ending::kReadSomeThenReset:
            readUpTo(socket.fd(), exchange.readBeforeReset, patienceMs, result);
            socket.reset();
            break;
    }
    return result;
}

}  // namespace soak
