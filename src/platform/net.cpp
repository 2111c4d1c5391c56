/*
 * Wraps POSIX sockets and name resolution. A host resolves through the test table when that lists
 * it, otherwise as a literal address, otherwise through getaddrinfo, and each address is kept
 * once, compared by its raw bytes. Each Socket guards its handle with a mutex: tryConnect and
 * pollSockets borrow it with acquire and release, and close or abort only shut a handle that is
 * borrowed, leaving the final close to the last release. A call blocked in another thread is thus
 * woken without its handle number being reused under it. Failures throw SocketException with
 * errno, or AddressException when a host gives no address.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace {

// The resolver seam's table; empty when the seam is off. Guarded by resolverTableLock.
std::mutex resolverTableLock;
// Host name to numeric address texts; a host listed here resolves only to these, never through
// getaddrinfo.
std::map<std::string, std::vector<std::string>> resolverTable;

// Lengths are compared first, so memcmp reads only the used part of each storage.
bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// A literal address in its usual form ("192.0.2.7", "2001:db8::7") is the one
// address getaddrinfo would give for it; reading it here spares getaddrinfo's
// own work on every relay to an address. False for any other host.
bool appendLiteral(const std::string& host, uint16_t port, std::vector<SocketAddress>& out) {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    // inet_pton takes only the strict dotted form for IPv4; any other spelling falls through to
    // getaddrinfo.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof *v6;
    } else {
        return false;
    }
    // A duplicate is skipped, yet the host still counts as handled, so the caller makes no lookup.
    bool seen = std::any_of(out.begin(), out.end(), [&](const SocketAddress& a) { return sameAddress(a, address); });
    if (!seen) out.push_back(address);
    return true;
}

// Appends the addresses of `host` as getaddrinfo gives them; false when it
// gives none. `numericOnly` takes numeric addresses alone, without a lookup.
bool appendResolved(const std::string& host, uint16_t port, bool numericOnly, std::vector<SocketAddress>& out) {
    if (appendLiteral(host, port, out)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the service is always digits; AI_NUMERICHOST turns the call into a
    // parse with no DNS query.
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return false;
    for (addrinfo* info = result; info != nullptr; info = info->ai_next) {
        // Families other than IPv4 and IPv6, and an address too long for the storage, are skipped.
        if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
        if (info->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, info->ai_addr, info->ai_addrlen);
        address.length = info->ai_addrlen;
        bool seen = std::any_of(out.begin(), out.end(), [&](const SocketAddress& a) { return sameAddress(a, address); });
        if (!seen) out.push_back(address);
    }
    freeaddrinfo(result);
    // Counts addresses appended before this call too, so a vector that is not empty gives true
    // even when this host gave none.
    return !out.empty();
}

// The seam's addresses for `host`; false when the seam does not know it.
bool appendFromTable(const std::string& host, uint16_t port, std::vector<SocketAddress>& out) {
    std::vector<std::string> numeric;
    {
        std::lock_guard<std::mutex> guard(resolverTableLock);
        auto found = resolverTable.find(host);
        if (found == resolverTable.end()) return false;
        numeric = found->second;
    }
    // Each entry is parsed as numeric only; one that is not numeric adds nothing, yet the host is
    // still known, so resolveAll throws instead of falling back to DNS.
    for (const std::string& text : numeric) appendResolved(text, port, true, out);
    return true;
}

sockaddr_in toSockaddr(const Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // address.ip is kept in network order, so only the port is converted.
    sa.sin_addr.s_addr = address.ip;
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

void throwSocketError(const std::string& call) {
    // errno is taken first, before building the message can change it.
    int code = errno;
    throw SocketException("Socket." + call + "() " + std::strerror(code) + ".", code);
}

Address Address::resolve(const std::string& host, uint16_t port) {
    Address address;
    address.port = port;
    in_addr parsed{};
    // A dotted IPv4 literal is used as it is, with no lookup.
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address.ip = parsed.s_addr;
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // An empty name, or one with an embedded NUL that c_str would cut short, is refused before
    // getaddrinfo.
    if (host.empty() || host.find('\0') != std::string::npos ||
        getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        throw AddressException("Address.resolve() Unable to resolve host name: " + host);
    }
    // Only the first result is used; the hints allow IPv4 alone.
    address.ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return address;
}

uint16_t SocketAddress::port() const {
    // Any family but AF_INET6 is read as IPv4.
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::host() const {
    // Zero-filled, so a failed inet_ntop gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    }
    return text;
}

std::string SocketAddress::toString() const { return formatHostPort(host(), port()); }

bool SocketAddress::reachesLoopbackListener(uint16_t listenerPort) const {
    if (port() != listenerPort) return false;
    uint32_t ip = 0;  // host byte order
    if (family() == AF_INET) {
        ip = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    } else {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
        // The last 4 bytes of a mapped address hold the IPv4 address in network order.
        std::memcpy(&ip, v6.s6_addr + 12, sizeof ip);
        ip = ntohl(ip);
    }
    return ip == INADDR_LOOPBACK || ip == INADDR_ANY;
}

std::string formatHostPort(const std::string& host, uint16_t port) {
    // A colon marks IPv6 text, bracketed so the port stays apart: ::1 with 443 gives [::1]:443.
    std::string text = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return text + ":" + std::to_string(port);
}

std::vector<SocketAddress> resolveAll(const std::string& host, uint16_t port) {
    std::vector<SocketAddress> addresses;
    // An empty name or one holding a NUL skips every lookup and reaches the throw.
    bool valid = !host.empty() && host.find('\0') == std::string::npos;
    // The table answers first; only a host it does not list goes to the literal parse and
    // getaddrinfo.
    if (valid && !appendFromTable(host, port, addresses)) appendResolved(host, port, false, addresses);
    if (addresses.empty()) throw AddressException("Address.resolve() Unable to resolve host name: " + host);
    return addresses;
}

bool isNumericAddress(const std::string& host) {
    std::vector<SocketAddress> addresses;
    // The port plays no part in the answer; this is a parse without a lookup.
    return !host.empty() && host.find('\0') == std::string::npos && appendResolved(host, 0, true, addresses);
}

namespace testing_seams {

void setResolverTable(const std::map<std::string, std::vector<std::string>>& table) {
    std::lock_guard<std::mutex> guard(resolverTableLock);
    // Replaces the whole table; an empty map turns the seam off.
    resolverTable = table;
}

}  // namespace testing_seams

std::string Address::toString() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = ip;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

Socket::Socket() = default;

Socket::Socket(int family, int type, int protocol) {
    // SOCK_CLOEXEC keeps the handle out of any program this process runs by exec.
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

// Each acquire that returns a handle needs one release; while users_ is above zero, close and
// abort defer closing the handle.
int Socket::acquire() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ < 0) return -1;
    ++users_;
    return handle_;
}

void Socket::release() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The last user out closes a handle that close or abort left pending, so its number is never
    // reused while a call still holds it.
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

namespace {

// Waits for a connect already under way (one that a signal interrupted) and
// returns its result as an errno value.
int waitForConnect(int handle, int timeoutMs) {
    // POLLOUT comes when the connect has ended either way; SO_ERROR then gives its outcome, 0 on
    // success.
    pollfd entry{handle, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    int code = 0;
    socklen_t length = sizeof code;
    // A failing poll or getsockopt gives its own errno.
    if (ready < 0 || getsockopt(handle, SOL_SOCKET, SO_ERROR, &code, &length) < 0) return errno;
    return code;
}

}  // namespace

// A blocking connect, bounded by the send time-out, which the system applies
// to a connect too (it then fails with EINPROGRESS): two system calls where a
// non-blocking connect and a wait for it take six.
int Socket::tryConnect(const SocketAddress& address, int timeoutMs) {
    int handle = acquire();
    if (handle < 0) return EBADF;
    // A time-out of 0 or less becomes 1 ms, since a zero SO_SNDTIMEO would leave the connect
    // unbounded.
    int bounded = timeoutMs > 0 ? timeoutMs : 1;  // 0 would mean no bound
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(bounded / 1000);
    limit.tv_usec = static_cast<suseconds_t>((bounded % 1000) * 1000);
    int code = 0;
    // The send time-out stays on the socket after the connect and bounds later blocking sends as
    // well.
    if (::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
        code = errno;
    } else if (::connect(handle, reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0) {
        code = errno;
        // A blocking connect that runs out of SO_SNDTIMEO fails with EINPROGRESS or EAGAIN, both
        // reported as ETIMEDOUT.
        if (code == EINPROGRESS || code == EAGAIN) code = ETIMEDOUT;
        // An interrupted connect goes on in the kernel, so it is waited for within the same bound
        // rather than started again.
        if (code == EINTR) code = waitForConnect(handle, bounded);
    }
    // Released only after the last use of the handle, so a close from another thread waits until
    // here to free it.
    release();
    return code;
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

std::unique_ptr<Socket> Socket::accept() { return acceptConnection(false); }

std::unique_ptr<Socket> Socket::acceptIfWaiting() { return acceptConnection(true); }

// The object is made first, so that running out of memory loses no accepted handle.
std::unique_ptr<Socket> Socket::acceptConnection(bool noneWaitingIsNull) {
    std::unique_ptr<Socket> socket = makeAcceptedSocket();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted = withHandle([&](int handle) {
        return ::accept4(handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (accepted < 0) {
        int code = errno;
        // Only acceptIfWaiting turns no waiting connection, or one aborted before it was taken,
        // into nullptr; every other failure, and these in accept, throw.
        if (noneWaitingIsNull && (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED)) return nullptr;
        throw SocketAcceptException(std::string("Socket.accept() ") + std::strerror(code) + ".", code);
    }
    // The new socket takes the listener's family; the peer is recorded only for IPv4, and
    // remoteAddress asks getpeername otherwise.
    socket->adopt(accepted, family_);
    if (peer.sin_family == AF_INET) {
        socket->peer_.ip = peer.sin_addr.s_addr;
        socket->peer_.port = ntohs(peer.sin_port);
        socket->peerKnown_ = true;
    }
    return socket;
}

void Socket::setNonBlocking() {
    int flags = withHandle([](int handle) { return ::fcntl(handle, F_GETFL); });
    // The flags read before are kept; only O_NONBLOCK is added.
    if (flags < 0 || withHandle([&](int handle) { return ::fcntl(handle, F_SETFL, flags | O_NONBLOCK); }) < 0) {
        throwSocketError("setNonBlocking");
    }
}

void Socket::setIntOption(int level, int name, int value) {
    if (withHandle([&](int handle) { return ::setsockopt(handle, level, name, &value, sizeof value); }) < 0) {
        throwSocketError("setOption");
    }
}

void Socket::setTimeOption(int level, int name, uint32_t milliseconds) {
    timeval tv{};
    // 2500 ms gives 2 s and 500000 microseconds.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (withHandle([&](int handle) { return ::setsockopt(handle, level, name, &tv, sizeof tv); }) < 0) {
        throwSocketError("setOption");
    }
}

std::unique_ptr<Socket> Socket::makeAcceptedSocket() { return std::make_unique<Socket>(); }

ssize_t Socket::send(const char* data, size_t size, int flags) {
    // MSG_NOSIGNAL on every send: a peer that has gone gives EPIPE rather than SIGPIPE.
    return withHandle([&](int handle) { return ::send(handle, data, size, flags | MSG_NOSIGNAL); });
}

ssize_t Socket::send(const char* data, size_t size) { return send(data, size, 0); }

ssize_t Socket::receive(char* buffer, size_t size, int flags) {
    // A zero size returns 0 without a call, the same value as the peer's close.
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
    // With a call in flight the handle stays open in pendingClose_ for the last release; closing
    // it now would let its number be reused under that call.
    if (users_ == 0) {
        ::close(handle_);
    } else {
        pendingClose_ = handle_;
    }
    // From here acquire returns -1, so new calls on this socket fail at once.
    handle_ = -1;
}

void Socket::shutdownWrite() {
    if (withHandle([](int handle) { return ::shutdown(handle, SHUT_WR); }) < 0) throwSocketError("shutdown");
}

// No shutdown first: it would send the peer an orderly end before the reset.
void Socket::abort() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ < 0) return;
    // Linger on with a zero time makes the close send a reset and drop unsent data.
    linger hard{1, 0};
    ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    if (users_ == 0) {
        ::close(handle_);
    } else {
        ::shutdown(handle_, SHUT_RD);  // wakes a receive in another thread
        // Left to the last release as in close; the reset goes out when the handle is finally
        // closed.
        pendingClose_ = handle_;
    }
    handle_ = -1;
}

int Socket::pollSockets(SocketPoll* entries, size_t count, int timeoutMs) {
    // fds holds kMaxPolled entries on the stack, so a larger count is refused with EINVAL.
    if (count > kMaxPolled) {
        errno = EINVAL;
        return -1;
    }
    pollfd fds[kMaxPolled];
    for (size_t i = 0; i < count; ++i) {
        // Each socket is borrowed for the whole poll, so a close in another thread cannot free a
        // handle that poll is watching.
        fds[i] = pollfd{entries[i].socket->acquire(), entries[i].events, 0};
        if (fds[i].fd < 0) timeoutMs = 0;  // poll would pass over it and wait
    }
    int ready;
    do {
        ready = ::poll(fds, count, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // errno is kept across the releases, which may close handles.
    int saved = errno;
    for (size_t i = 0; i < count; ++i) {
        // A socket already closed before the poll is reported as POLLNVAL.
        entries[i].revents = fds[i].fd < 0 ? POLLNVAL : fds[i].revents;
        if (fds[i].fd >= 0) entries[i].socket->release();
    }
    errno = saved;
    // The count is made again from revents, so closed sockets count too: one closed entry and one
    // idle one give 1, where poll gave 0.
    if (ready >= 0) {
        ready = 0;
        for (size_t i = 0; i < count; ++i) ready += entries[i].revents != 0;
    }
    return ready;
}

Address Socket::remoteAddress() const {
    // A peer recorded at accept is returned as it is; otherwise getpeername is asked, and on
    // failure the Address stays as constructed.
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
