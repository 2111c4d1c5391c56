// Test sockets on POSIX systems: plain BSD sockets made with SOCK_CLOEXEC,
// sends with MSG_NOSIGNAL; the peer's receive queue is read from /proc/net/tcp.
#include "support/test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fake {

namespace {

int fdOf(RawSocket socket) { return static_cast<int>(socket); }

// The loopback address of `loopback` at `port` into `storage`; its length.
socklen_t loopbackAddress(Loopback loopback, uint16_t port, sockaddr_storage& storage) {
    // Zeroing the whole storage leaves every field that is not set below, such as sin_zero or the
    // IPv6 scope id, at 0.
    storage = sockaddr_storage{};
    if (loopback == Loopback::kIpv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        sa->sin6_port = htons(port);
        // The returned length tells bind, connect and getsockname which of the two structures the
        // storage holds.
        return sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa->sin_port = htons(port);
    return sizeof *sa;
}

// A poll cut short by a signal is retried with the full timeout again, so the wait can last longer
// than timeoutMs. The result is the events seen, or 0 on time-out or failure.
short pollOnce(RawSocket socket, short events, int timeoutMs) {
    pollfd entry{fdOf(socket), events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 ? entry.revents : 0;
}

// "0100007F:1F90", the way /proc/net/tcp writes an IPv4 address and port.
std::string procNetAddress(const sockaddr_in& sa) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", sa.sin_addr.s_addr, ntohs(sa.sin_port));
    return text;
}

// The peer's receive queue: the line of /proc/net/tcp whose local end is our
// remote end and the other way round. -1 when there is none.
long peerReceiveQueue(const std::string& peerEnd, const std::string& ourEnd) {
    // Only the IPv4 table is read. A connection with no line in it gives -1.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The fifth column is tx_queue:rx_queue in hex. The part after the colon is the receive
        // queue of the socket on that line.
        fields >> slot >> local >> remote >> state >> queues;
        // The loopback connection has two lines here, one for each end. Matching local against the
        // peer's end and remote against ours picks the peer's own socket.
        if (local == peerEnd && remote == ourEnd) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace

RawSocket listenOnLoopback(Loopback loopback, uint16_t* port) {
    bool ipv6 = loopback == Loopback::kIpv6;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // For IPv6, a failure here or at bind gives kNoSocket instead of an exception, because a
    // machine without ::1 fails at one of these steps.
    if (fd < 0 && ipv6) return kNoSocket;
    if (fd < 0) throw std::runtime_error("fake::listenOnLoopback socket failed");
    int one = 1;
    // SO_REUSEADDR lets a new listener take a port that an earlier connection still holds in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY keeps this listener to IPv6 connections, so the IPv4 and IPv6 loopback listeners
    // stay apart.
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage storage;
    // Port 0 asks the system for a free port, and getsockname below reads back the one it chose.
    socklen_t length = loopbackAddress(loopback, 0, storage);
    // A backlog of 64 lets many test clients connect before the first accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 || ::listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
        ::close(fd);
        if (ipv6) return kNoSocket;
        throw std::runtime_error("fake::listenOnLoopback bind/listen failed");
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

RawSocket bindWithoutListening(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake::bindWithoutListening socket failed");
    sockaddr_storage storage;
    socklen_t length = loopbackAddress(Loopback::kIpv4, 0, storage);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
        ::close(fd);
        throw std::runtime_error("fake::bindWithoutListening bind failed");
    }
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

bool bindsSharingTheAddress(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage;
    socklen_t length = loopbackAddress(Loopback::kIpv4, port, storage);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return bound;
}

RawSocket acceptFrom(RawSocket listener) {
    // accept4 sets SOCK_CLOEXEC as the connection is made. This leaves no moment in which a child
    // started on another thread could inherit the handle.
    int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kNoSocket : fd;
}

RawSocket connectTo(uint16_t port, Loopback loopback) {
    sockaddr_storage storage;
    socklen_t length = loopbackAddress(loopback, port, storage);
    // The family comes from the address just built, so the socket matches the loopback that was
    // asked for.
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0) {
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

bool waitReadable(RawSocket socket, int timeoutMs) { return pollOnce(socket, POLLIN, timeoutMs) != 0; }

bool waitWritableOnly(RawSocket socket, int timeoutMs) {
    short events = pollOnce(socket, POLLIN | POLLOUT, timeoutMs);
    // Any event besides POLLOUT (POLLIN, POLLHUP or POLLERR) makes the result false. A result of 0
    // means time-out.
    return events != 0 && (events & ~POLLOUT) == 0;
}

std::ptrdiff_t sendSome(RawSocket socket, const char* data, size_t size) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure, instead of a SIGPIPE
        // that would end the test process.
        sent = ::send(fdOf(socket), data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

std::ptrdiff_t sendSomeNow(RawSocket socket, const char* data, size_t size) {
    return ::send(fdOf(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::ptrdiff_t receiveSome(RawSocket socket, char* buffer, size_t size) {
    ssize_t got;
    do {
        got = ::recv(fdOf(socket), buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

std::ptrdiff_t receiveSomeNow(RawSocket socket, char* buffer, size_t size) {
    return ::recv(fdOf(socket), buffer, size, MSG_DONTWAIT);
}

// EINTR counts as would-block as well, so a "Now" call cut short by a signal looks the same as one
// that found the socket busy.
bool lastCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// errno is kept per thread, so this reflects the calling thread's latest failing call, and any
// call made in between replaces it.
bool lastCallWasReset() { return errno == ECONNRESET; }

bool sendAll(RawSocket socket, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        std::ptrdiff_t sent = sendSome(socket, data.data() + done, data.size() - done);
        // A 0 or -1 from sendSome ends the loop. After a partial send the loop goes on from the
        // first unsent byte.
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void setReceiveTimeout(RawSocket socket, int milliseconds) {
    // Splits the milliseconds into seconds and microseconds, so 2500 gives {2, 500000}.
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void setSendTimeout(RawSocket socket, int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fdOf(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void shutdownWrite(RawSocket socket) { ::shutdown(fdOf(socket), SHUT_WR); }

void shutdownBoth(RawSocket socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

void closeSocket(RawSocket socket) { ::close(fdOf(socket)); }

void resetSocket(RawSocket socket) {
    // Linger on with a zero time makes close drop any unsent data and send a reset instead of a
    // FIN.
    linger hard{1, 0};
    ::setsockopt(fdOf(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fdOf(socket));
}

std::string whyResetsLookOrderly() { return ""; }

bool peerHasEnded(RawSocket socket, int timeoutMs) {
    if (!waitReadable(socket, timeoutMs)) return false;
    char byte;
    // A one-byte peek with MSG_DONTWAIT leaves the data in place. A result of 0 is the peer's end,
    // and a failure other than would-block, such as a reset, also counts as ended.
    ssize_t got = ::recv(fdOf(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && !lastCallWouldBlock());
}

bool waitUntilPeerHasRead(RawSocket socket, int timeoutMs) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t length = sizeof ours;
    // Only sockaddr_in is filled, so both ends are read as IPv4 addresses.
    getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&ours), &length);
    length = sizeof theirs;
    getpeername(fdOf(socket), reinterpret_cast<sockaddr*>(&theirs), &length);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // No line at all: the peer has closed and will read nothing more.
    while (peerReceiveQueue(procNetAddress(theirs), procNetAddress(ours)) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Looks at the table again every 2 ms until the peer's queue is empty (0) or its line is
        // gone (-1).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace fake
