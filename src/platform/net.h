// The platform's TCP sockets and addresses: a thin owner of an OS socket handle
// with the operations that the program uses, the IPv4 address of the listener
// and of accepted clients, and the IPv4 and IPv6 addresses that outgoing
// connections resolve to (with a resolver seam for tests). Receive and send report failures in their
// result, as the OS does; the checked subclass SocketEx (tovix/socket.h) turns
// them into exceptions. Closing from another thread is safe: it shuts the
// connection down at once, which wakes a receive blocked in another thread, and
// releases the handle when the last operation in flight has returned.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// An IPv4 address and port.
struct Address {
    uint32_t ip = 0;  // network byte order
    uint16_t port = 0;

    // From a dotted quad, or a name resolved to its first IPv4 address.
    // Raises AddressException when the name cannot be resolved.
    static Address resolve(const std::string& host, uint16_t port);
    // "a.b.c.d:port"
    std::string toString() const;
};

// An IPv4 or IPv6 address and port of an outgoing connection.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    uint16_t port() const;
    // The address as text, without brackets: "192.0.2.7", "2001:db8::7".
    std::string host() const;
    // "192.0.2.7:80" or "[2001:db8::7]:80".
    std::string toString() const;
    // Whether a connect to this address reaches a listener bound to
    // 127.0.0.1:`port`: that address or the unspecified 0.0.0.0, plain or as an
    // IPv4-mapped IPv6 address.
    bool reachesLoopbackListener(uint16_t port) const;
};

// "host:port", with an IPv6 address (a host with a colon) in brackets.
std::string formatHostPort(const std::string& host, uint16_t port);

// Every IPv4 and IPv6 address of `host` (a numeric address, without brackets,
// or a name) in the resolver's order, without repeats. Raises AddressException
// "Address.resolve() Unable to resolve host name: H" when there is none.
std::vector<SocketAddress> resolveAll(const std::string& host, uint16_t port);

// Whether `host` is an address written in numbers, in any form the resolver
// takes without a lookup ("127.0.0.1", "127.1", "::1"; IPv6 without brackets),
// rather than a name. Asks no resolver and no seam.
bool isNumericAddress(const std::string& host);

namespace testing_seams {
// Makes resolveAll answer each name of `table` with its numeric addresses, in
// order, before asking the system resolver; an empty table ends the seam.
void setResolverTable(const std::map<std::string, std::vector<std::string>>& table);
}  // namespace testing_seams

class Socket;

// One socket in pollSockets: the events wanted, the events that happened.
struct SocketPoll {
    Socket* socket = nullptr;
    short events = 0;
    short revents = 0;
};

class Socket {
public:
    // An object with no handle.
    Socket();
    // Creates the OS socket; raises SocketException with errno on failure.
    Socket(int family, int type, int protocol);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void connect(const Address& address);
    // Connects to `address` within `timeoutMs`; returns 0, or the OS error
    // (ETIMEDOUT when the time ran out). Leaves the send time-out at
    // `timeoutMs`: the caller sets the time-outs its I/O needs.
    int tryConnect(const SocketAddress& address, int timeoutMs);
    void bind(const Address& address);
    void listen(int backlog);
    // Accepts a connection into the object made by `makeAcceptedSocket`, which
    // keeps the peer's address. Raises SocketAcceptException on failure.
    std::unique_ptr<Socket> accept();
    // The same for a non-blocking listener, with no exception on the common
    // path: returns null when no connection waits (EAGAIN), or when the one
    // that waited is gone before it was taken (ECONNABORTED).
    std::unique_ptr<Socket> acceptIfWaiting();
    // Makes calls on the socket return at once (EAGAIN) instead of waiting.
    void setNonBlocking();
    void setIntOption(int level, int name, int value);
    void setTimeOption(int level, int name, uint32_t milliseconds);

    // Factory for accepted connections: an object with no handle.
    virtual std::unique_ptr<Socket> makeAcceptedSocket();
    // OS results: bytes moved, 0 at the peer's close (receive), -1 on failure.
    // An empty receive buffer returns 0 without a system call.
    virtual ssize_t send(const char* data, size_t size, int flags);
    virtual ssize_t send(const char* data, size_t size);
    virtual ssize_t receive(char* buffer, size_t size, int flags);
    virtual ssize_t receive(char* buffer, size_t size);

    // Shuts down and releases the handle; a second close does nothing.
    void close();
    // Sends the peer an end of data (a half-close); reading goes on.
    void shutdownWrite();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close, so that
    // the peer sees the connection fail; a closed socket stays as it is.
    void abort();
    // poll(2) over the sockets of `entries`, at most kMaxPolled of them (more
    // fail with EINVAL); a closed socket reports POLLNVAL, at once. Returns the
    // number of entries with events, -1 with errno on failure.
    static constexpr size_t kMaxPolled = 8;
    static int pollSockets(SocketPoll* entries, size_t count, int timeoutMs);
    // The connected peer's address (zero when unknown); an accepted
    // connection's comes from the accept, without a system call.
    Address remoteAddress() const;

protected:
    // The handle for one operation, or -1; every successful acquire is paired
    // with release so that close never frees a handle that is in use.
    int acquire() const;
    void release() const;
    // Runs `call` with the handle, again after an interrupted call; -1 with
    // errno EBADF when the socket is closed. errno is the call's own.
    template <typename Call>
    auto withHandle(Call call) const -> decltype(call(0)) {
        int handle = acquire();
        if (handle < 0) {
            errno = EBADF;
            return -1;
        }
        decltype(call(0)) result;
        do {
            result = call(handle);
        } while (result < 0 && errno == EINTR);
        int saved = errno;
        release();
        errno = saved;
        return result;
    }

private:
    void adopt(int handle, int family);
    std::unique_ptr<Socket> acceptConnection(bool noneWaitingIsNull);

    mutable std::mutex mutex_;
    Address peer_;             // of an accepted connection, as accept gave it
    bool peerKnown_ = false;
    int handle_ = -1;
    int family_ = 0;
    mutable int users_ = 0;
    mutable int pendingClose_ = -1;
};

// Raises SocketException built from errno for `call`.
[[noreturn]] void throwSocketError(const std::string& call);
