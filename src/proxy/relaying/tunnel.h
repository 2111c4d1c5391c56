// CONNECT tunnels. serveTunnel answers a client's "CONNECT host:port": it
// refuses a bad authority (400) and the proxy's own listener (403), connects as
// a relay does (502 when the host cannot be resolved or reached), answers
// "HTTP/1.1 200 Connection established" and then copies opaque bytes both ways
// until both sides have closed. An end of data from one side is passed on to
// the other as a half-close; a reset from one side resets the other; the
// tunnel ends after kTunnelIdleLimitMs without a byte in either direction.
// Bytes the client sent right behind its head go first. Each tunnel traces its
// target, the bytes each way and how it ended.
// Runs on the connection's own thread and holds it for the tunnel's life; the
// caller owns both connections and closes them after. Bytes move in the
// kernel where the system can (kernel_copy.h), else through the caller's relay
// buffer, half of it for each direction, which also holds the bytes sent
// behind the head; no other memory grows with the traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/relaying/relay.h"

class ConnectionActivity;
class Socket;
class SocketStream;
class TcpSocketEx;
struct RequestRoute;

// A tunnel with no byte in either direction for this long is closed.
constexpr uint64_t kTunnelIdleLimitMs = 10 * 60 * 1000;

// How a tunnel's copy ended, and the bytes it moved.
struct TunnelOutcome {
    enum class End { kClosed, kClientReset, kUpstreamReset, kIdle };
    End end = End::kClosed;
    uint64_t fromClient = 0;  // bytes sent on to the upstream
    uint64_t toClient = 0;    // bytes sent on to the client
};

// The outcome's end as the trace says it ("closed by both sides", ...).
const char* describeTunnelEnd(TunnelOutcome::End end);

// Copies bytes between `client` and `upstream`, both connected, starting with
// what `clientStream` (the client's stream) has already read and not handed
// out. Both sockets are made non-blocking for the copy, which is their last
// use. On a reset the other side is aborted (SO_LINGER 0).
// REQUIRES: `buffer` holds at least two bytes.
TunnelOutcome copyTunnel(Socket& client, SocketStream& clientStream, Socket& upstream, RelayBuffer& buffer);

// The whole CONNECT of `route` (a kConnect or kBadAuthority route): answers,
// connects into `upstream`, sets the connection's `activity` to kTunnelling once
// the tunnel is open, copies, and traces. `listenerPort` is the proxy's own port.
void serveTunnel(ConnectionActivity& activity, Socket& client, SocketStream& clientStream, const RequestRoute& route,
                 uint16_t listenerPort, std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer);
