// Sockets on POSIX systems (net.h). How this side keeps the interface's promises:
// - handles are made with SOCK_CLOEXEC, so a program run again or started
//   later never holds them;
// - a close while another thread is in a call on the socket shuts the
//   connection down (shutdown(2)), which wakes a receive, send or poll blocked
//   on it at once; the handle is closed by the last call in flight;
// - a send to a peer that has gone fails with EPIPE (MSG_NOSIGNAL) instead of
//   raising SIGPIPE;
// - the listener's SO_REUSEADDR binds a port left in TIME_WAIT, while Linux
//   still refuses a port that another socket is bound to;
// - an accepted connection gets the listener's time-outs from the kernel,
//   which copies them from the listener (no system call per connection);
// - the kPoll* events are poll(2)'s own numbers, passed through unchanged.
#include "platform/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "system_sockets.h"

static_assert(kPollReadable == POLLIN && kPollWritable == POLLOUT && kPollError == POLLERR &&
              kPollHangUp == POLLHUP && kPollClosed == POLLNVAL);

namespace {

int familyNumber(IpFamily family) { return family == IpFamily::kIpv6 ? AF_INET6 : AF_INET; }

sockaddr_in toSockaddr(const Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address.ip;
    sa.sin_port = htons(address.port);
    return sa;
}

timeval toTimeval(uint32_t milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return tv;
}

// Waits for a connect already under way (one that a signal interrupted) and
// returns its result as an errno value.
int waitForConnect(int handle, int timeoutMs) {
    pollfd entry{handle, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    int code = 0;
    socklen_t length = sizeof code;
    if (ready < 0 || getsockopt(handle, SOL_SOCKET, SO_ERROR, &code, &length) < 0) return errno;
    return code;
}

}  // namespace

int lastSocketError() { return errno; }

const int kTimedOutSocketError = ETIMEDOUT;

SocketFailure classifySocketError(int code) {
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return SocketFailure::kWouldBlock;
    if (code == ECONNREFUSED) return SocketFailure::kRefused;
    if (code == ETIMEDOUT) return SocketFailure::kTimedOut;
    if (code == EBADF || code == ENOTSOCK || code == EINVAL || code == EOPNOTSUPP || code == EFAULT) {
        return SocketFailure::kUnusable;
    }
    return SocketFailure::kOther;
}

std::string socketErrorText(int code) { return std::strerror(code); }

template <typename Call>
auto Socket::withHandle(Call call) const -> decltype(call(SocketHandle{})) {
    SocketHandle handle = acquire();
    if (handle == kNoSocketHandle) {
        errno = EBADF;
        return -1;
    }
    decltype(call(handle)) result;
    do {
        result = call(handle);
    } while (result < 0 && errno == EINTR);
    int saved = errno;
    release();
    errno = saved;
    return result;
}

Socket::Socket(IpFamily family) {
    int handle = ::socket(familyNumber(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0) throwSocketError("create");
    adopt(handle, family);
}

void Socket::closeHandle(SocketHandle handle) { ::close(static_cast<int>(handle)); }

void Socket::connect(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    if (withHandle([&](SocketHandle handle) {
            return ::connect(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }) < 0) {
        throwSocketError("connect");
    }
}

// A blocking connect, bounded by the send time-out, which the system applies
// to a connect too (it then fails with EINPROGRESS): two system calls where a
// non-blocking connect and a wait for it take six.
int Socket::tryConnect(const SocketAddress& address, int timeoutMs) {
    SocketHandle acquired = acquire();
    if (acquired == kNoSocketHandle) return EBADF;
    int handle = static_cast<int>(acquired);
    int bounded = timeoutMs > 0 ? timeoutMs : 1;  // 0 would mean no bound
    timeval limit = toTimeval(static_cast<uint32_t>(bounded));
    int code = 0;
    if (::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
        code = errno;
    } else if (::connect(handle, reinterpret_cast<const sockaddr*>(address.storage), address.length) < 0) {
        code = errno;
        if (code == EINPROGRESS || code == EAGAIN) code = ETIMEDOUT;
        if (code == EINTR) code = waitForConnect(handle, bounded);
    }
    release();
    return code;
}

void Socket::bind(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    int one = 1;
    int result = withHandle([&](SocketHandle handle) {
        int fd = static_cast<int>(handle);
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return -1;
        return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    });
    if (result < 0) throwSocketError("bind");
}

void Socket::listen(int backlog) {
    if (withHandle([&](SocketHandle handle) { return ::listen(static_cast<int>(handle), backlog); }) < 0) {
        throwSocketError("listen");
    }
}

std::unique_ptr<Socket> Socket::accept() { return acceptConnection(false); }

std::unique_ptr<Socket> Socket::acceptIfWaiting() { return acceptConnection(true); }

// The object is made first, so that running out of memory loses no accepted handle.
std::unique_ptr<Socket> Socket::acceptConnection(bool noneWaitingIsNull) {
    std::unique_ptr<Socket> socket = makeAcceptedSocket();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted = withHandle([&](SocketHandle handle) {
        return ::accept4(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (accepted < 0) {
        int code = errno;
        if (noneWaitingIsNull && (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED)) return nullptr;
        throw SocketAcceptException("Socket.accept() " + socketErrorText(code) + ".", code);
    }
    socket->adopt(accepted, family_);
    socket->receiveTimeoutMs_ = receiveTimeoutMs_;
    socket->sendTimeoutMs_ = sendTimeoutMs_;
    if (peer.sin_family == AF_INET) {
        socket->peer_.ip = peer.sin_addr.s_addr;
        socket->peer_.port = ntohs(peer.sin_port);
        socket->peerKnown_ = true;
    }
    return socket;
}

void Socket::setNonBlocking() {
    int on = 1;
    if (withHandle([&](SocketHandle handle) { return ::ioctl(static_cast<int>(handle), FIONBIO, &on); }) < 0) {
        throwSocketError("setNonBlocking");
    }
}

void Socket::setReceiveTimeout(uint32_t milliseconds) {
    timeval tv = toTimeval(milliseconds);
    if (withHandle([&](SocketHandle handle) {
            return ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }) < 0) {
        throwSocketError("setOption");
    }
    receiveTimeoutMs_ = milliseconds;
}

void Socket::setSendTimeout(uint32_t milliseconds) {
    timeval tv = toTimeval(milliseconds);
    if (withHandle([&](SocketHandle handle) {
            return ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }) < 0) {
        throwSocketError("setOption");
    }
    sendTimeoutMs_ = milliseconds;
}

std::unique_ptr<Socket> Socket::makeAcceptedSocket() { return std::make_unique<Socket>(); }

std::ptrdiff_t Socket::send(const char* data, size_t size) {
    return withHandle([&](SocketHandle handle) { return ::send(static_cast<int>(handle), data, size, MSG_NOSIGNAL); });
}

std::ptrdiff_t Socket::receive(char* buffer, size_t size) {
    if (size == 0) return 0;
    return withHandle([&](SocketHandle handle) { return ::recv(static_cast<int>(handle), buffer, size, 0); });
}

// With a call in flight on the handle (a receive blocked in another thread),
// shuts the connection down at once, which wakes that call, and leaves the
// release of the handle to it. With none, close(2) alone ends the connection
// as the shutdown would.
void Socket::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ == kNoSocketHandle) return;
    int handle = static_cast<int>(handle_);
    if (users_ == 0) {
        ::close(handle);
    } else {
        ::shutdown(handle, SHUT_RDWR);
        pendingClose_ = handle_;
    }
    handle_ = kNoSocketHandle;
}

void Socket::shutdownWrite() {
    if (withHandle([](SocketHandle handle) { return ::shutdown(static_cast<int>(handle), SHUT_WR); }) < 0) {
        throwSocketError("shutdown");
    }
}

// No shutdown first: it would send the peer an orderly end before the reset.
void Socket::abort() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ == kNoSocketHandle) return;
    int handle = static_cast<int>(handle_);
    linger hard{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    if (users_ == 0) {
        ::close(handle);
    } else {
        ::shutdown(handle, SHUT_RD);  // wakes a receive in another thread
        pendingClose_ = handle_;
    }
    handle_ = kNoSocketHandle;
}

int Socket::pollSockets(SocketPoll* entries, size_t count, int timeoutMs) {
    if (count > kMaxPolled) {
        errno = EINVAL;
        return -1;
    }
    pollfd fds[kMaxPolled];
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{static_cast<int>(entries[i].socket->acquire()), entries[i].events, 0};
        if (fds[i].fd < 0) timeoutMs = 0;  // poll would pass over it and wait
    }
    int ready;
    do {
        ready = ::poll(fds, count, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int saved = errno;
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = fds[i].fd < 0 ? kPollClosed : fds[i].revents;
        if (fds[i].fd >= 0) entries[i].socket->release();
    }
    errno = saved;
    if (ready >= 0) {
        ready = 0;
        for (size_t i = 0; i < count; ++i) ready += entries[i].revents != 0;
    }
    return ready;
}

Address Socket::remoteAddress() const {
    if (peerKnown_) return peer_;
    Address address;
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (withHandle([&](SocketHandle handle) {
            return ::getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), &length);
        }) == 0) {
        address.ip = sa.sin_addr.s_addr;
        address.port = ntohs(sa.sin_port);
    }
    return address;
}
