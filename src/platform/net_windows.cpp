// Sockets on Windows, through Winsock 2 (net.h). How this side keeps the
// interface's promises:
// - Winsock 2.2 is started once, by the first call that needs it;
// - handles are made with WSA_FLAG_NO_HANDLE_INHERIT, and accepted ones lose
//   the inherit flag at once, so no child process holds them;
// - a close from another thread shuts the connection down and cancels every
//   call in flight on the handle (CancelIoEx): a blocked recv, send or WSAPoll
//   fails at once, where a shutdown alone would leave them waiting. The handle
//   is closed (closesocket) by the last call in flight. A poll also waits in
//   slices, so that a close is seen within one even where the system ties the
//   wait to another socket's handle;
// - the listener binds with SO_EXCLUSIVEADDRUSE: SO_REUSEADDR would let
//   another program bind the same port and take our clients, and without
//   either a program that asks for SO_REUSEADDR could still do so;
// - a connect with a time limit is a non-blocking connect and a select, since
//   Windows applies no send time-out to a connect;
// - the kPoll* events are translated to and from WSAPoll's own.
#include "platform/net.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/errors.h"
#include "system_sockets.h"

namespace {

// The longest single wait of a poll, after which closed sockets are looked for.
constexpr int kPollSliceMs = 250;

SOCKET asSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

int familyNumber(IpFamily family) { return family == IpFamily::kIpv6 ? AF_INET6 : AF_INET; }

sockaddr_in toSockaddr(const Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address.ip;
    sa.sin_port = htons(address.port);
    return sa;
}

bool setDword(SOCKET socket, int name, DWORD value) {
    return ::setsockopt(socket, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool setBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Wakes every call blocked on the handle in any thread of the process.
void cancelCallsInFlight(SOCKET socket) { CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr); }

short toWsaEvents(short events) {
    short wsa = 0;
    if (events & kPollReadable) wsa |= POLLRDNORM;
    if (events & kPollWritable) wsa |= POLLWRNORM;
    return wsa;  // WSAPoll refuses POLLPRI and the rest in `events`
}

short fromWsaEvents(short wsa) {
    short events = 0;
    if (wsa & (POLLRDNORM | POLLRDBAND)) events |= kPollReadable;
    if (wsa & POLLWRNORM) events |= kPollWritable;
    if (wsa & POLLERR) events |= kPollError;
    if (wsa & POLLHUP) events |= kPollHangUp;
    if (wsa & POLLNVAL) events |= kPollClosed;
    return events;
}

// Waits for a non-blocking connect to finish within `timeoutMs`; its result
// as a Winsock error (0 when connected). select reports a failed connect in
// its exception set, which WSAPoll does not do on every Windows.
int waitForConnect(SOCKET socket, int timeoutMs) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return WSAETIMEDOUT;
    if (ready < 0) return WSAGetLastError();
    int code = 0;
    int length = sizeof code;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0) {
        return WSAGetLastError();
    }
    return FD_ISSET(socket, &failed) && code == 0 ? WSAECONNREFUSED : code;
}

std::string trimmedMessage(const char* text, DWORD length) {
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

void startSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;  // a failed start shows in the first call that needs it
}

int lastSocketError() { return WSAGetLastError(); }

const int kTimedOutSocketError = WSAETIMEDOUT;

SocketFailure classifySocketError(int code) {
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return SocketFailure::kWouldBlock;
    if (code == WSAECONNREFUSED) return SocketFailure::kRefused;
    if (code == WSAETIMEDOUT) return SocketFailure::kTimedOut;
    if (code == WSAENOTSOCK || code == WSAEINVAL || code == WSAEOPNOTSUPP || code == WSAEFAULT ||
        code == WSANOTINITIALISED) {
        return SocketFailure::kUnusable;
    }
    return SocketFailure::kOther;
}

// The system's message in English where it has one (the program's other texts
// are English or Japanese, never the user's language), else in its own.
std::string socketErrorText(int code) {
    char* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = 0;
    for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        length = FormatMessageA(flags, nullptr, static_cast<DWORD>(code), language, reinterpret_cast<LPSTR>(&text), 0,
                                nullptr);
        if (length > 0) break;
    }
    std::string message = length > 0 ? trimmedMessage(text, length) : "";
    if (text) LocalFree(text);
    return message.empty() ? "Windows error " + std::to_string(code) : message;
}

template <typename Call>
auto Socket::withHandle(Call call) const -> decltype(call(SocketHandle{})) {
    SocketHandle handle = acquire();
    if (handle == kNoSocketHandle) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    auto result = call(handle);
    int saved = WSAGetLastError();
    release();
    WSASetLastError(saved);
    return result;
}

Socket::Socket(IpFamily family) {
    startSockets();
    SOCKET handle = ::WSASocketW(familyNumber(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) throwSocketError("create");
    adopt(static_cast<SocketHandle>(handle), family);
}

void Socket::closeHandle(SocketHandle handle) { ::closesocket(asSocket(handle)); }

void Socket::connect(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    if (withHandle([&](SocketHandle handle) {
            return ::connect(asSocket(handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }) != 0) {
        throwSocketError("connect");
    }
}

int Socket::tryConnect(const SocketAddress& address, int timeoutMs) {
    SocketHandle acquired = acquire();
    if (acquired == kNoSocketHandle) return WSAENOTSOCK;
    SOCKET socket = asSocket(acquired);
    int code = 0;
    if (!setBlocking(socket, false)) {
        code = WSAGetLastError();
    } else {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage), static_cast<int>(address.length)) !=
            0) {
            code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) code = waitForConnect(socket, std::max(timeoutMs, 1));
        }
        if (!setBlocking(socket, true) && code == 0) code = WSAGetLastError();
    }
    release();
    return code;
}

void Socket::bind(const Address& address) {
    sockaddr_in sa = toSockaddr(address);
    int result = withHandle([&](SocketHandle handle) {
        if (!setDword(asSocket(handle), SO_EXCLUSIVEADDRUSE, 1)) return SOCKET_ERROR;
        return ::bind(asSocket(handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    });
    if (result != 0) throwSocketError("bind");
}

void Socket::listen(int backlog) {
    if (withHandle([&](SocketHandle handle) { return ::listen(asSocket(handle), backlog); }) != 0) {
        throwSocketError("listen");
    }
}

std::unique_ptr<Socket> Socket::accept() { return acceptConnection(false); }

std::unique_ptr<Socket> Socket::acceptIfWaiting() { return acceptConnection(true); }

// The object is made first, so that running out of memory loses no accepted handle.
std::unique_ptr<Socket> Socket::acceptConnection(bool noneWaitingIsNull) {
    std::unique_ptr<Socket> socket = makeAcceptedSocket();
    sockaddr_in peer{};
    int length = sizeof peer;
    SocketHandle accepted = withHandle([&](SocketHandle handle) -> SocketHandle {
        SOCKET taken = ::accept(asSocket(handle), reinterpret_cast<sockaddr*>(&peer), &length);
        return taken == INVALID_SOCKET ? kNoSocketHandle : static_cast<SocketHandle>(taken);
    });
    if (accepted == kNoSocketHandle) {
        int code = WSAGetLastError();
        // A connection gone before it was taken: WSAECONNRESET on Windows,
        // WSAENOTCONN under wine.
        bool gone = code == WSAECONNRESET || code == WSAENOTCONN;
        if (noneWaitingIsNull && (code == WSAEWOULDBLOCK || gone)) return nullptr;
        throw SocketAcceptException("Socket.accept() " + socketErrorText(code) + ".", code);
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket takes the listener's non-blocking mode: served
    // connections block, with their time-outs, which it is given here (the
    // interface's promise; Winsock does not say that it copies them).
    setBlocking(asSocket(accepted), true);
    if (receiveTimeoutMs_ != 0) setDword(asSocket(accepted), SO_RCVTIMEO, receiveTimeoutMs_);
    if (sendTimeoutMs_ != 0) setDword(asSocket(accepted), SO_SNDTIMEO, sendTimeoutMs_);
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
    if (withHandle([](SocketHandle handle) { return setBlocking(asSocket(handle), false) ? 0 : -1; }) != 0) {
        throwSocketError("setNonBlocking");
    }
}

void Socket::setReceiveTimeout(uint32_t milliseconds) {
    if (withHandle([&](SocketHandle h) { return setDword(asSocket(h), SO_RCVTIMEO, milliseconds) ? 0 : -1; }) != 0) {
        throwSocketError("setOption");
    }
    receiveTimeoutMs_ = milliseconds;
}

void Socket::setSendTimeout(uint32_t milliseconds) {
    if (withHandle([&](SocketHandle h) { return setDword(asSocket(h), SO_SNDTIMEO, milliseconds) ? 0 : -1; }) != 0) {
        throwSocketError("setOption");
    }
    sendTimeoutMs_ = milliseconds;
}

std::unique_ptr<Socket> Socket::makeAcceptedSocket() { return std::make_unique<Socket>(); }

// Winsock takes at most INT_MAX bytes per call.
std::ptrdiff_t Socket::send(const char* data, size_t size) {
    int piece = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return withHandle([&](SocketHandle handle) -> std::ptrdiff_t { return ::send(asSocket(handle), data, piece, 0); });
}

std::ptrdiff_t Socket::receive(char* buffer, size_t size) {
    if (size == 0) return 0;
    int piece = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return withHandle([&](SocketHandle h) -> std::ptrdiff_t { return ::recv(asSocket(h), buffer, piece, 0); });
}

void Socket::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ == kNoSocketHandle) return;
    SOCKET socket = asSocket(handle_);
    ::shutdown(socket, SD_BOTH);
    if (users_ == 0) {
        ::closesocket(socket);
    } else {
        cancelCallsInFlight(socket);
        pendingClose_ = handle_;
    }
    handle_ = kNoSocketHandle;
}

void Socket::shutdownWrite() {
    if (withHandle([](SocketHandle handle) { return ::shutdown(asSocket(handle), SD_SEND); }) != 0) {
        throwSocketError("shutdown");
    }
}

// No shutdown of the sending side first: it would send the peer an orderly
// end before the reset.
void Socket::abort() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ == kNoSocketHandle) return;
    SOCKET socket = asSocket(handle_);
    linger hard{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    if (users_ == 0) {
        ::closesocket(socket);
    } else {
        ::shutdown(socket, SD_RECEIVE);
        cancelCallsInFlight(socket);
        pendingClose_ = handle_;
    }
    handle_ = kNoSocketHandle;
}

namespace {

// Marks the entries whose socket is closed (they got kNoSocketHandle);
// whether there is one.
bool markClosed(SocketPoll* entries, const SocketHandle* handles, size_t count) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (handles[i] == kNoSocketHandle) {
            entries[i].revents = kPollClosed;
            any = true;
        }
    }
    return any;
}

}  // namespace

int Socket::pollSockets(SocketPoll* entries, size_t count, int timeoutMs) {
    if (count > kMaxPolled) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        SocketHandle handles[kMaxPolled];
        WSAPOLLFD fds[kMaxPolled];
        size_t open = 0;
        for (size_t i = 0; i < count; ++i) {
            entries[i].revents = 0;
            handles[i] = entries[i].socket->acquire();
            if (handles[i] == kNoSocketHandle) continue;
            fds[open++] = WSAPOLLFD{asSocket(handles[i]), toWsaEvents(entries[i].events), 0};
        }
        int sliceMs = kPollSliceMs;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            sliceMs = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
        }
        if (markClosed(entries, handles, count)) sliceMs = 0;
        int ready = 0;
        if (open > 0) {
            ready = ::WSAPoll(fds, static_cast<ULONG>(open), sliceMs);
        } else if (sliceMs > 0) {
            Sleep(static_cast<DWORD>(sliceMs));
        }
        int saved = WSAGetLastError();
        for (size_t i = 0, at = 0; i < count; ++i) {
            if (handles[i] == kNoSocketHandle) continue;
            if (ready > 0) entries[i].revents = fromWsaEvents(fds[at].revents);
            ++at;
            entries[i].socket->release();
        }
        // A socket closed during the wait: its calls were cancelled.
        for (size_t i = 0; i < count; ++i) {
            if (handles[i] != kNoSocketHandle && entries[i].socket->acquire() == kNoSocketHandle) {
                entries[i].revents = kPollClosed;
            } else if (handles[i] != kNoSocketHandle) {
                entries[i].socket->release();
            }
        }
        int withEvents = 0;
        for (size_t i = 0; i < count; ++i) withEvents += entries[i].revents != 0;
        if (withEvents > 0) return withEvents;
        if (ready < 0) {
            WSASetLastError(saved);
            return -1;
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
    }
}

Address Socket::remoteAddress() const {
    if (peerKnown_) return peer_;
    Address address;
    sockaddr_in sa{};
    int length = sizeof sa;
    if (withHandle([&](SocketHandle handle) {
            return ::getpeername(asSocket(handle), reinterpret_cast<sockaddr*>(&sa), &length);
        }) == 0) {
        address.ip = sa.sin_addr.s_addr;
        address.port = ntohs(sa.sin_port);
    }
    return address;
}
