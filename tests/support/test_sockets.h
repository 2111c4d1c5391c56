// Plain sockets for the fake peers and the test clients, independent of the
// code under test: a handle and the few calls that tests make, with results as
// the system gives them. One file per system: test_sockets_posix.cpp and
// test_sockets_windows.cpp. Handles are never inherited by the processes that
// tests start, and a send to a peer that has gone fails without ending the
// test. Safe on any thread; a handle is used by one thread at a time, except
// shutdownBoth, which wakes a call blocked on it in another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fake {

using RawSocket = std::intptr_t;
constexpr RawSocket kNoSocket = -1;

// The loopback address a listener or a client uses.
enum class Loopback { kIpv4, kIpv6 };

// A listener on the loopback address of `loopback` at a free port, which it
// writes to `port`. An IPv6 listener that this machine cannot have (no ::1)
// gives kNoSocket; any other failure throws std::runtime_error.
RawSocket listenOnLoopback(Loopback loopback, uint16_t* port);
// A socket bound to 127.0.0.1 at a free port, which it writes to `port`,
// with no listener: connections to the port are refused, and since it does not
// share the address no other socket can take the port while it is held.
// Throws std::runtime_error on failure.
RawSocket bindWithoutListening(uint16_t* port);
// Whether a socket that asks to share the address (SO_REUSEADDR, which on
// Windows lets a program bind a port that another one uses) can bind
// 127.0.0.1:`port`. The socket is closed again at once.
bool bindsSharingTheAddress(uint16_t port);
// A connection taken from `listener`, or kNoSocket.
RawSocket acceptFrom(RawSocket listener);
// A client connection to the loopback address at `port`, or kNoSocket.
RawSocket connectTo(uint16_t port, Loopback loopback = Loopback::kIpv4);

// Whether the socket has something to read (bytes, the peer's end or a
// failure) within `timeoutMs`.
bool waitReadable(RawSocket socket, int timeoutMs);
// Whether the socket can take bytes within `timeoutMs`, and nothing came to be
// read (a peer that answers or closes stops a sender).
bool waitWritableOnly(RawSocket socket, int timeoutMs);

// One send or receive: bytes moved, 0 at the peer's end (receive), -1 on
// failure. The "Now" forms never wait: -1 with lastCallWouldBlock() when they
// would have had to.
std::ptrdiff_t sendSome(RawSocket socket, const char* data, size_t size);
std::ptrdiff_t sendSomeNow(RawSocket socket, const char* data, size_t size);
std::ptrdiff_t receiveSome(RawSocket socket, char* buffer, size_t size);
std::ptrdiff_t receiveSomeNow(RawSocket socket, char* buffer, size_t size);
bool lastCallWouldBlock();
// Whether the latest failed receive of this thread was a reset by the peer.
bool lastCallWasReset();
// Sends all of `data`; false when the peer is gone first.
bool sendAll(RawSocket socket, const std::string& data);

void setReceiveTimeout(RawSocket socket, int milliseconds);
void setSendTimeout(RawSocket socket, int milliseconds);
void shutdownWrite(RawSocket socket);
// Shuts both directions down, which wakes a receive blocked in another thread.
void shutdownBoth(RawSocket socket);
void closeSocket(RawSocket socket);
// Closes with a reset (SO_LINGER 0) instead of an orderly close.
void resetSocket(RawSocket socket);

// Why this system cannot show a peer's reset that reached a socket before its
// receive, or "" where it can: the few checks of resets skip with it.
std::string whyResetsLookOrderly();

// Whether the peer ends the connection (its end of data, or a reset) within
// `timeoutMs`; bytes that came before the end stay to be read.
bool peerHasEnded(RawSocket socket, int timeoutMs);
// Waits until the program at the other end of the connection has read
// everything sent to it so far (its receive queue is empty, or it has closed);
// false after `timeoutMs`, or where the system does not show that queue. Lets
// a test act at a known point of the peer's reading, with no guessed sleep.
bool waitUntilPeerHasRead(RawSocket socket, int timeoutMs = 5000);

}  // namespace fake
