// The platform's TCP sockets and addresses: a thin owner of an OS socket handle
// with the operations that the program uses, the IPv4 address of the listener
// and of accepted clients, and the IPv4 and IPv6 addresses that outgoing
// connections resolve to (with a resolver seam for tests). Receive and send
// report failures in their result, as the OS does; the checked subclass
// SocketEx (tovix/socket.h) turns them into exceptions. The promises below hold
// on both systems: net_posix.cpp keeps them with POSIX sockets, net_windows.cpp
// with Winsock 2; net_address.cpp holds the addresses, which both share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The IP version of a socket or an address.
enum class IpFamily { kIpv4, kIpv6 };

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

// An IPv4 or IPv6 address and port of an outgoing connection, held as the
// system's calls take it.
struct SocketAddress {
    // Room for the system's IPv6 address structure (28 bytes on both systems).
    static constexpr size_t kStorageBytes = 32;
    alignas(8) unsigned char storage[kStorageBytes] = {};
    uint32_t length = 0;

    IpFamily family() const;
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

// Why the latest socket call of this thread failed, in the system's own
// numbering (errno on Linux, the Winsock error on Windows): the code that a
// SocketException carries and tryConnect returns.
int lastSocketError();
// The failures that callers tell apart, whatever the system's numbers.
enum class SocketFailure {
    kWouldBlock,  // a call on a non-blocking socket that would have had to wait
    kRefused,     // nothing listens at the address
    kTimedOut,    // a connect or a time-out ran out
    kUnusable,    // the socket cannot serve the call at all: closed, no socket, not listening
    kOther,
};
SocketFailure classifySocketError(int code);
// The system's code for a time that ran out (ETIMEDOUT, WSAETIMEDOUT).
extern const int kTimedOutSocketError;
// The system's own text for `code` (strerror on Linux, FormatMessage on
// Windows), one line without a final full stop: "Connection refused".
std::string socketErrorText(int code);

class Socket;

// Events of pollSockets, the same numbers on both systems.
constexpr short kPollReadable = 0x01;  // data, the peer's end, or a connection to accept
constexpr short kPollWritable = 0x04;
constexpr short kPollError = 0x08;
constexpr short kPollHangUp = 0x10;
constexpr short kPollClosed = 0x20;  // the socket has been closed: it has no handle

// One socket in pollSockets: the events wanted, the events that happened.
struct SocketPoll {
    Socket* socket = nullptr;
    short events = 0;
    short revents = 0;
};

// The system's handle of a socket, as a plain integer on both systems.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocketHandle = -1;

class Socket {
public:
    // An object with no handle.
    Socket() = default;
    // Creates a TCP socket of `family`; raises SocketException with the OS
    // error on failure. The handle is not inherited by child processes.
    explicit Socket(IpFamily family);
    virtual ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void connect(const Address& address);
    // Connects to `address` within `timeoutMs`; returns 0, or the OS error (one
    // that classifySocketError calls kTimedOut when the time ran out). The send
    // time-out is left unspecified: the caller sets the time-outs its I/O needs.
    int tryConnect(const SocketAddress& address, int timeoutMs);
    // Binds a listener to `address`. A port that connections of an earlier run
    // still hold (TIME_WAIT) binds again at once, but a port that another
    // socket, of any program, is bound to does not: the bind fails, so no other
    // program can listen on our port and take our clients.
    void bind(const Address& address);
    void listen(int backlog);
    // Accepts a connection into the object made by `makeAcceptedSocket`, which
    // keeps the peer's address. The connection starts with the receive and
    // send time-outs last set on the listener (none where none was set), so a
    // server sets them once. Raises SocketAcceptException on failure.
    std::unique_ptr<Socket> accept();
    // The same for a non-blocking listener, with no exception on the common
    // path: returns null when no connection waits, or when the one that waited
    // is gone before it was taken.
    std::unique_ptr<Socket> acceptIfWaiting();
    // Makes calls on the socket return at once (failing with kWouldBlock)
    // instead of waiting.
    void setNonBlocking();
    // Bounds each receive, or each send, to `milliseconds`; 0: no bound.
    void setReceiveTimeout(uint32_t milliseconds);
    void setSendTimeout(uint32_t milliseconds);

    // Factory for accepted connections: an object with no handle.
    virtual std::unique_ptr<Socket> makeAcceptedSocket();
    // OS results: bytes moved, 0 at the peer's close (receive), -1 on failure
    // (lastSocketError says why). An empty receive buffer returns 0 without a
    // system call. A send to a peer that has gone fails; it never ends the
    // process.
    virtual std::ptrdiff_t send(const char* data, size_t size);
    virtual std::ptrdiff_t receive(char* buffer, size_t size);

    // Shuts down and releases the handle; a second close does nothing. Safe
    // from another thread: a receive, send or poll blocked on the socket in
    // another thread fails at once, and the handle is released when the last
    // call in flight has returned (never reused under it).
    void close();
    // Sends the peer an end of data (a half-close); reading goes on.
    void shutdownWrite();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close, so that
    // the peer sees the connection fail; a closed socket stays as it is. A
    // call blocked on it in another thread fails at once, as with close.
    void abort();
    // Waits for the events of `entries` (kPoll*), at most kMaxPolled of them
    // (more fail), up to `timeoutMs` (-1: no limit). A socket closed before or
    // during the wait reports kPollClosed, at once. Returns the number of
    // entries with events, -1 on failure.
    static constexpr size_t kMaxPolled = 8;
    static int pollSockets(SocketPoll* entries, size_t count, int timeoutMs);
    // The connected peer's address (zero when unknown); an accepted
    // connection's comes from the accept, without a system call.
    Address remoteAddress() const;

    // What receive and send do with a result for a non-empty buffer (bytes,
    // 0 at the peer's close, -1): nothing here; a subclass that raises on
    // failures (SocketEx) does it in these, so that bytes moved in the kernel
    // without receive or send (kernel_copy.h) are checked alike.
    virtual void checkReceived(std::ptrdiff_t /*result*/) {}
    virtual void checkSent(std::ptrdiff_t /*result*/) {}

    // The handle, held for calls made outside this class (kernel_copy.h):
    // it stays valid while the use lasts, even when another thread closes the
    // socket meanwhile (close then only shuts it down). kNoSocketHandle for a
    // closed socket. Used on one thread, for the span of a few calls.
    class HandleUse {
    public:
        explicit HandleUse(const Socket& socket) : socket_(socket), handle_(socket.acquire()) {}
        ~HandleUse() {
            if (handle_ != kNoSocketHandle) socket_.release();
        }
        HandleUse(const HandleUse&) = delete;
        HandleUse& operator=(const HandleUse&) = delete;
        SocketHandle handle() const { return handle_; }

    private:
        const Socket& socket_;
        SocketHandle handle_;
    };

private:
    // The handle for one operation, or kNoSocketHandle; every successful
    // acquire is paired with release so that close never frees a handle that
    // is in use: the last release frees a handle that close left to it.
    SocketHandle acquire() const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (handle_ == kNoSocketHandle) return kNoSocketHandle;
        ++users_;
        return handle_;
    }
    void release() const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (--users_ == 0 && pendingClose_ != kNoSocketHandle) {
            closeHandle(pendingClose_);
            pendingClose_ = kNoSocketHandle;
        }
    }
    // Frees the system's handle (close(2), closesocket).
    static void closeHandle(SocketHandle handle);
    // Runs `call` with the handle (again after an interrupted call); fails as
    // a call on a closed socket does when there is none. The system's error of
    // the call is kept across the release.
    template <typename Call>
    auto withHandle(Call call) const -> decltype(call(SocketHandle{}));
    void adopt(SocketHandle handle, IpFamily family) {
        std::lock_guard<std::mutex> guard(mutex_);
        handle_ = handle;
        family_ = family;
    }
    std::unique_ptr<Socket> acceptConnection(bool noneWaitingIsNull);

    mutable std::mutex mutex_;
    Address peer_;             // of an accepted connection, as accept gave it
    bool peerKnown_ = false;
    // The time-outs last set, which connections accepted from a listener
    // start with; set before the listener is shared between threads.
    uint32_t receiveTimeoutMs_ = 0;
    uint32_t sendTimeoutMs_ = 0;
    SocketHandle handle_ = kNoSocketHandle;       // guarded by mutex_
    IpFamily family_ = IpFamily::kIpv4;
    mutable int users_ = 0;                       // guarded by mutex_
    mutable SocketHandle pendingClose_ = kNoSocketHandle;  // guarded by mutex_
};

// Raises SocketException "Socket.CALL() TEXT." built from lastSocketError.
[[noreturn]] void throwSocketError(const std::string& call);
