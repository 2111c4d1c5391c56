// The platform's TCP/IPv4 sockets: a thin owner of an OS socket handle with the
// operations that the program uses. Receive and send report failures in their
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
#include <mutex>
#include <string>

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
    void bind(const Address& address);
    void listen(int backlog);
    // Accepts a connection into the object made by `makeAcceptedSocket`, which
    // keeps the peer's address. Raises SocketAcceptException on failure.
    std::unique_ptr<Socket> accept();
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
    // Releases the handle with a reset (SO_LINGER 0, no shutdown first), so
    // that a peer reading to the close sees the connection cut, not ended.
    void closeWithReset();
    // Ends the sending direction; receiving goes on.
    void shutdownSending();
    // Waits until `first` or `second` has something to read (data, its end or
    // an error) or `timeoutMs` passes. Bit 0 stands for `first`, bit 1 for
    // `second`; 0 after the time-out or when either is closed.
    static int waitReadable(const Socket& first, const Socket& second, int timeoutMs);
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
