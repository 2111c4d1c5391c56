#include "platform/net.h"

#include <poll.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace {


sockaddr_in toSockaddr(const Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address.ip;
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

void throwSocketError(const std::string& call) {
    int code = errno;
    throw SocketException("Socket." + call + "() " + std::strerror(code) + ".", code);
}

Address Address::resolve(const std::string& host, uint16_t port) {
    Address address;
    address.port = port;
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address.ip = parsed.s_addr;
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (host.empty() || host.find('\0') != std::string::npos ||
        getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        throw AddressException("Address.resolve() Unable to resolve host name: " + host);
    }
    address.ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return address;
}

std::string Address::toString() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = ip;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

Socket::Socket() = default;

Socket::Socket(int family, int type, int protocol) {
    int handle = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (handle < 0) throwSocketError("create");
    adopt(handle, family);
}

Socket::~Socket() { close(); }

void Socket::adopt(int handle, int family) {
    std::lock_guard<std::mutex> guard(mutex_);
    handle_ = handle;
    family_ = family;
}

int Socket::acquire() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ < 0) return -1;
    ++users_;
    return handle_;
}

void Socket::release() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--users_ == 0 && pendingClose_ >= 0) {
        ::close(pendingClose_);
        pendingClose_ = -1;
    }
}

void Socket::connect(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    if (withHandle([&](int handle) { return ::connect(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa); }) < 0) {
        throwSocketError("connect");
    }
}

void Socket::bind(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    if (withHandle([&](int handle) { return ::bind(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa); }) < 0) {
        throwSocketError("bind");
    }
}

void Socket::listen(int backlog) {
    if (withHandle([&](int handle) { return ::listen(handle, backlog); }) < 0) throwSocketError("listen");
}

std::unique_ptr<Socket> Socket::accept() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted = withHandle([&](int handle) {
        return ::accept4(handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (accepted < 0) {
        int code = errno;
        throw SocketAcceptException(std::string("Socket.accept() ") + std::strerror(code) + ".", code);
    }
    std::unique_ptr<Socket> socket = makeAcceptedSocket();
    socket->adopt(accepted, family_);
    if (peer.sin_family == AF_INET) {
        socket->peer_.ip = peer.sin_addr.s_addr;
        socket->peer_.port = ntohs(peer.sin_port);
        socket->peerKnown_ = true;
    }
    return socket;
}

void Socket::setIntOption(int level, int name, int value) {
    if (withHandle([&](int handle) { return ::setsockopt(handle, level, name, &value, sizeof value); }) < 0) {
        throwSocketError("setOption");
    }
}

void Socket::setTimeOption(int level, int name, uint32_t milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (withHandle([&](int handle) { return ::setsockopt(handle, level, name, &tv, sizeof tv); }) < 0) {
        throwSocketError("setOption");
    }
}

std::unique_ptr<Socket> Socket::makeAcceptedSocket() { return std::make_unique<Socket>(); }

ssize_t Socket::send(const char* data, size_t size, int flags) {
    return withHandle([&](int handle) { return ::send(handle, data, size, flags | MSG_NOSIGNAL); });
}

ssize_t Socket::send(const char* data, size_t size) { return send(data, size, 0); }

ssize_t Socket::receive(char* buffer, size_t size, int flags) {
    if (size == 0) return 0;
    return withHandle([&](int handle) { return ::recv(handle, buffer, size, flags); });
}

ssize_t Socket::receive(char* buffer, size_t size) { return receive(buffer, size, 0); }

// Shuts the connection down at once, which wakes a receive blocked on it in
// another thread; the handle itself is released by the last call in flight.
void Socket::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ < 0) return;
    ::shutdown(handle_, SHUT_RDWR);
    if (users_ == 0) {
        ::close(handle_);
    } else {
        pendingClose_ = handle_;
    }
    handle_ = -1;
}

void Socket::closeWithReset() {
    linger abort{1, 0};
    withHandle([&](int handle) { return ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort); });
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ < 0) return;
    if (users_ == 0) {
        ::close(handle_);
    } else {
        pendingClose_ = handle_;
    }
    handle_ = -1;
}

void Socket::shutdownSending() {
    withHandle([](int handle) { return ::shutdown(handle, SHUT_WR); });
}

int Socket::waitReadable(const Socket& first, const Socket& second, int timeoutMs) {
    int firstHandle = first.acquire();
    int secondHandle = second.acquire();
    int ready = 0;
    if (firstHandle >= 0 && secondHandle >= 0) {
        pollfd polled[2] = {{firstHandle, POLLIN, 0}, {secondHandle, POLLIN, 0}};
        int result;
        do {
            result = ::poll(polled, 2, timeoutMs);
        } while (result < 0 && errno == EINTR);
        if (result > 0) ready = (polled[0].revents != 0 ? 1 : 0) | (polled[1].revents != 0 ? 2 : 0);
    }
    if (firstHandle >= 0) first.release();
    if (secondHandle >= 0) second.release();
    return ready;
}

Address Socket::remoteAddress() const {
    if (peerKnown_) return peer_;
    Address address;
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (withHandle([&](int handle) { return ::getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &length); }) == 0) {
        address.ip = sa.sin_addr.s_addr;
        address.port = ntohs(sa.sin_port);
    }
    return address;
}
