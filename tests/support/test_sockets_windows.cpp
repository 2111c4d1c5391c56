// Test sockets on Windows: Winsock 2, started once; handles made with
// WSA_FLAG_NO_HANDLE_INHERIT (and accepted ones stripped of the inherit flag),
// so that a proxy started by a test never holds a fake peer's socket. The calls
// that must not wait switch the socket to non-blocking for the one call, as
// Winsock has no per-call flag for it. The peer's receive queue is the Linux
// host's /proc/net/tcp, which a test run under wine reads through its Z: drive.
#include "support/test_sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fake {

namespace {

void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET asSocket(RawSocket socket) { return static_cast<SOCKET>(socket); }

SOCKET newSocket(int family) {
    startWinsock();
    return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int loopbackAddress(Loopback loopback, uint16_t port, sockaddr_storage& storage) {
    storage = sockaddr_storage{};
    if (loopback == Loopback::kIpv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        sa->sin6_port = htons(port);
        return sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa->sin_port = htons(port);
    return sizeof *sa;
}

short pollOnce(RawSocket socket, short events, int timeoutMs) {
    WSAPOLLFD entry{asSocket(socket), events, 0};
    return ::WSAPoll(&entry, 1, timeoutMs) > 0 ? entry.revents : 0;
}

void setBlocking(RawSocket socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    ::ioctlsocket(asSocket(socket), FIONBIO, &nonBlocking);
}

// One call with the socket non-blocking; the call's error is kept.
template <typename Call>
std::ptrdiff_t withoutWaiting(RawSocket socket, Call call) {
    setBlocking(socket, false);
    std::ptrdiff_t result = call();
    int error = WSAGetLastError();
    setBlocking(socket, true);
    WSASetLastError(error);
    return result;
}

void setDword(RawSocket socket, int name, DWORD value) {
    ::setsockopt(asSocket(socket), SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

std::string procNetAddress(const sockaddr_in& sa) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX:%04X", static_cast<unsigned long>(sa.sin_addr.s_addr), ntohs(sa.sin_port));
    return text;
}

// The peer's receive queue from the host's table; -1 when the connection is
// not there, -2 when there is no table to read.
long peerReceiveQueue(const std::string& peerEnd, const std::string& ourEnd) {
    std::ifstream table("Z:\\proc\\net\\tcp");
    if (!table) return -2;
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local == peerEnd && remote == ourEnd) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace

RawSocket listenOnLoopback(Loopback loopback, uint16_t* port) {
    bool ipv6 = loopback == Loopback::kIpv6;
    SOCKET socket = newSocket(ipv6 ? AF_INET6 : AF_INET);
    if (socket == INVALID_SOCKET && ipv6) return kNoSocket;
    if (socket == INVALID_SOCKET) throw std::runtime_error("fake::listenOnLoopback socket failed");
    DWORD one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (ipv6) ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_storage storage;
    int length = loopbackAddress(loopback, 0, storage);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::closesocket(socket);
        if (ipv6) return kNoSocket;
        throw std::runtime_error("fake::listenOnLoopback bind/listen failed");
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return static_cast<RawSocket>(socket);
}

RawSocket bindWithoutListening(uint16_t* port) {
    SOCKET socket = newSocket(AF_INET);
    if (socket == INVALID_SOCKET) throw std::runtime_error("fake::bindWithoutListening socket failed");
    DWORD one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_storage storage;
    int length = loopbackAddress(Loopback::kIpv4, 0, storage);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::closesocket(socket);
        throw std::runtime_error("fake::bindWithoutListening bind failed");
    }
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return static_cast<RawSocket>(socket);
}

bool bindsSharingTheAddress(uint16_t port) {
    SOCKET socket = newSocket(AF_INET);
    if (socket == INVALID_SOCKET) return false;
    DWORD one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_storage storage;
    int length = loopbackAddress(Loopback::kIpv4, port, storage);
    bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::closesocket(socket);
    return bound;
}

RawSocket acceptFrom(RawSocket listener) {
    SOCKET socket = ::accept(asSocket(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET) return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return static_cast<RawSocket>(socket);
}

RawSocket connectTo(uint16_t port, Loopback loopback) {
    sockaddr_storage storage;
    int length = loopbackAddress(loopback, port, storage);
    SOCKET socket = newSocket(storage.ss_family);
    if (socket == INVALID_SOCKET) return kNoSocket;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::closesocket(socket);
        return kNoSocket;
    }
    return static_cast<RawSocket>(socket);
}

bool waitReadable(RawSocket socket, int timeoutMs) { return pollOnce(socket, POLLRDNORM, timeoutMs) != 0; }

bool waitWritableOnly(RawSocket socket, int timeoutMs) {
    short events = pollOnce(socket, POLLRDNORM | POLLWRNORM, timeoutMs);
    return events != 0 && (events & ~POLLWRNORM) == 0;
}

std::ptrdiff_t sendSome(RawSocket socket, const char* data, size_t size) {
    return ::send(asSocket(socket), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

std::ptrdiff_t sendSomeNow(RawSocket socket, const char* data, size_t size) {
    return withoutWaiting(socket, [&] { return sendSome(socket, data, size); });
}

std::ptrdiff_t receiveSome(RawSocket socket, char* buffer, size_t size) {
    return ::recv(asSocket(socket), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

std::ptrdiff_t receiveSomeNow(RawSocket socket, char* buffer, size_t size) {
    return withoutWaiting(socket, [&] { return receiveSome(socket, buffer, size); });
}

bool lastCallWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR; }

bool lastCallWasReset() { return WSAGetLastError() == WSAECONNRESET; }

bool sendAll(RawSocket socket, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        std::ptrdiff_t sent = sendSome(socket, data.data() + done, data.size() - done);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void setReceiveTimeout(RawSocket socket, int milliseconds) { setDword(socket, SO_RCVTIMEO, milliseconds); }

void setSendTimeout(RawSocket socket, int milliseconds) { setDword(socket, SO_SNDTIMEO, milliseconds); }

void shutdownWrite(RawSocket socket) { ::shutdown(asSocket(socket), SD_SEND); }

// A shutdown alone leaves a recv or accept blocked in another thread waiting:
// cancelling the calls in flight wakes them.
void shutdownBoth(RawSocket socket) {
    ::shutdown(asSocket(socket), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(asSocket(socket)), nullptr);
}

void closeSocket(RawSocket socket) { ::closesocket(asSocket(socket)); }

void resetSocket(RawSocket socket) {
    linger hard{1, 0};
    ::setsockopt(asSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ::closesocket(asSocket(socket));
}

// Wine 8 turns a reset that reached a socket before its receive into an
// orderly end: its recv gives 0, and WSAPoll reports the same events as for
// an orderly close (a receive already waiting when the reset comes does fail).
std::string whyResetsLookOrderly() {
    bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "wine reads a reset that came before the receive as an orderly close" : "";
}

bool peerHasEnded(RawSocket socket, int timeoutMs) {
    if (!waitReadable(socket, timeoutMs)) return false;
    char byte;
    std::ptrdiff_t got = withoutWaiting(socket, [&] { return ::recv(asSocket(socket), &byte, 1, MSG_PEEK); });
    return got == 0 || (got < 0 && !lastCallWouldBlock());
}

bool waitUntilPeerHasRead(RawSocket socket, int timeoutMs) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    int length = sizeof ours;
    ::getsockname(asSocket(socket), reinterpret_cast<sockaddr*>(&ours), &length);
    length = sizeof theirs;
    ::getpeername(asSocket(socket), reinterpret_cast<sockaddr*>(&theirs), &length);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long queued = peerReceiveQueue(procNetAddress(theirs), procNetAddress(ours));
        if (queued == -2) return false;  // Windows itself shows no peer's queue
        if (queued <= 0) return true;    // read, or closed
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace fake
