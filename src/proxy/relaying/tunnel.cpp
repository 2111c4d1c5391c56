#include "proxy/relaying/tunnel.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/kernel_copy.h"
#include "platform/stream.h"
#include "proxy/connection_stats.h"
#include "proxy/reply.h"
#include "proxy/request_line.h"
#include "tovix/common.h"
#include "tovix/socket.h"

namespace {

const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
// The longest single wait, so that the idle limit is checked on the monotonic clock.
constexpr int kPollSliceMs = 1000;

// One direction of the tunnel: bytes read from `from` wait in [begin, end) of
// its half of the buffer until `to` takes them. With a lane, bytes move in the
// kernel instead, once the buffer is empty (it holds only the bytes the
// client sent behind its head, or those a refused lane gave back).
struct Direction {
    Socket& from;
    Socket& to;
    char* data;
    size_t capacity;
    TunnelOutcome::End fromReset;  // how the tunnel ends when `from` fails
    TunnelOutcome::End toReset;
    size_t begin = 0;
    size_t end = 0;
    KernelLane* lane = nullptr;
    bool readEnded = false;  // `from` sent its end of data
    bool writeShut = false;  // and `to` has been told
    uint64_t moved = 0;

    bool buffered() const { return begin < end; }
    bool pending() const { return buffered() || (lane != nullptr && lane->pending() > 0); }
    bool wantsRead() const { return !pending() && !readEnded; }
    bool done() const { return writeShut; }
};

enum class Step { kIdle, kMoved, kFailed };

bool lastCallWouldBlock() { return classifySocketError(lastSocketError()) == SocketFailure::kWouldBlock; }

Step stepDirection(Direction& d, TunnelOutcome::End& failed);

// What a send of `sent` bytes to `to` came to.
Step afterSend(Direction& d, std::ptrdiff_t sent, TunnelOutcome::End& failed) {
    if (sent < 0) {
        if (lastCallWouldBlock()) return Step::kIdle;
        failed = d.toReset;
        return Step::kFailed;
    }
    d.moved += static_cast<uint64_t>(sent);
    return sent > 0 ? Step::kMoved : Step::kIdle;
}

// What a receive from `from` came to: new bytes, nothing yet, a failure, or
// the end of data, which is then passed on.
Step afterReceive(Direction& d, std::ptrdiff_t got, TunnelOutcome::End& failed) {
    if (got < 0) {
        if (lastCallWouldBlock()) return Step::kIdle;
        failed = d.fromReset;
        return Step::kFailed;
    }
    if (got == 0) {
        d.readEnded = true;
        return stepDirection(d, failed);
    }
    return Step::kMoved;
}

// Sends the lane's bytes on. A socket that refuses them gets them back
// through the buffer, which then serves the direction for good.
Step drainLane(Direction& d, TunnelOutcome::End& failed) {
    std::ptrdiff_t sent = d.lane->drain(d.to);
    if (sent < 0 && d.lane->refused()) {
        d.begin = 0;
        d.end = d.lane->takeBack(d.data, d.capacity);
        d.lane = nullptr;
        return stepDirection(d, failed);
    }
    return afterSend(d, sent, failed);
}

// As much as the lane's pipe holds: the lane takes no more.
constexpr size_t kLaneFillBytes = SIZE_MAX;

// Takes new bytes into the lane. A refusal took nothing: the buffer serves
// the direction from then on.
Step fillLane(Direction& d, TunnelOutcome::End& failed) {
    std::ptrdiff_t got = d.lane->fill(d.from, kLaneFillBytes);
    if (got < 0 && d.lane->refused()) {
        d.lane = nullptr;
        return stepDirection(d, failed);
    }
    return afterReceive(d, got, failed);
}

// Moves what it can without waiting: the pending bytes on, or new bytes in,
// or the end of data on. `failed` is set to how the tunnel ends on a failure.
Step stepDirection(Direction& d, TunnelOutcome::End& failed) {
    if (d.buffered()) {
        std::ptrdiff_t sent = d.to.Socket::send(d.data + d.begin, d.end - d.begin);
        if (sent > 0) d.begin += static_cast<size_t>(sent);
        if (!d.buffered()) d.begin = d.end = 0;
        return afterSend(d, sent, failed);
    }
    if (d.pending()) return drainLane(d, failed);
    if (d.readEnded) {
        if (d.writeShut) return Step::kIdle;
        d.writeShut = true;
        try {
            d.to.shutdownWrite();
        } catch (const SocketException&) {
            failed = d.toReset;
            return Step::kFailed;
        }
        return Step::kIdle;
    }
    if (d.lane != nullptr) return fillLane(d, failed);
    std::ptrdiff_t got = d.from.Socket::receive(d.data, d.capacity);
    if (got > 0) d.end = static_cast<size_t>(got);
    return afterReceive(d, got, failed);
}

// Adds `socket` to the poll set with the events that the directions want of it.
void addPoll(SocketPoll* entries, size_t& count, Socket& socket, const Direction& in, const Direction& out) {
    short events = 0;
    if (in.wantsRead()) events |= kPollReadable;
    if (out.pending()) events |= kPollWritable;
    if (events != 0) entries[count++] = SocketPoll{&socket, events, 0};
}

// Waits until a direction can move, for at most the rest of the idle time
// (in slices, so that the monotonic clock is looked at again).
void waitForTraffic(Socket& client, Socket& upstream, const Direction& up, const Direction& down,
                    uint64_t idleDeadline) {
    SocketPoll entries[2];
    size_t count = 0;
    addPoll(entries, count, client, up, down);
    addPoll(entries, count, upstream, down, up);
    uint64_t now = monotonicMilliseconds();
    uint64_t left = idleDeadline > now ? idleDeadline - now : 0;
    Socket::pollSockets(entries, count, static_cast<int>(std::min<uint64_t>(left, kPollSliceMs)));
}

// Moves the bytes `stream` already holds into the direction's buffer.
void takeEarlyBytes(SocketStream& stream, Direction& d) {
    while (d.end < d.capacity) {
        size_t got = stream.readBuffered(d.data + d.end, d.capacity - d.end);
        if (got == 0) break;
        d.end += got;
    }
}

std::string tunnelTarget(const RequestRoute& route) { return formatHostPort(route.host, route.port); }

void traceOutcome(const std::string& target, const TunnelOutcome& outcome) {
    trace("Tunnel to %s: %s bytes from the client, %s bytes to the client, %s.", target.c_str(),
          std::to_string(outcome.fromClient).c_str(), std::to_string(outcome.toClient).c_str(),
          describeTunnelEnd(outcome.end));
}

// The 502 for a target that cannot be resolved or reached, and its trace.
void refuseUnreachable(Stream& clientStream, const std::string& target, const std::string& why) {
    replyError(clientStream, 502, cannotReachCause(target, why));
    trace("Tunnel to %s failed: %s", target.c_str(), why.c_str());
}

}  // namespace

const char* describeTunnelEnd(TunnelOutcome::End end) {
    switch (end) {
        case TunnelOutcome::End::kClosed: return "closed by both sides";
        case TunnelOutcome::End::kClientReset: return "reset by the client";
        case TunnelOutcome::End::kUpstreamReset: return "reset by the upstream";
        case TunnelOutcome::End::kIdle: return "idle for 600 s";
    }
    return "ended";
}

TunnelOutcome copyTunnel(Socket& client, SocketStream& clientStream, Socket& upstream, RelayBuffer& buffer) {
    using End = TunnelOutcome::End;
    size_t half = buffer.size() / 2;
    Direction up{client, upstream, buffer.data(), half, End::kClientReset, End::kUpstreamReset};
    Direction down{upstream, client, buffer.data() + half, half, End::kUpstreamReset, End::kClientReset};
    KernelLane upLane;
    KernelLane downLane;
    if (kernelCopyAvailable()) {
        up.lane = &upLane;
        down.lane = &downLane;
    }
    takeEarlyBytes(clientStream, up);
    client.setNonBlocking();
    upstream.setNonBlocking();
    TunnelOutcome outcome;
    uint64_t lastTraffic = monotonicMilliseconds();
    while (!(up.done() && down.done())) {
        End failed = End::kClosed;
        Step a = stepDirection(up, failed);
        Step b = a == Step::kFailed ? Step::kIdle : stepDirection(down, failed);
        if (a == Step::kFailed || b == Step::kFailed) {
            outcome.end = failed;
            // The side that failed is closed by the caller; the other must see a reset too.
            (failed == End::kClientReset ? upstream : client).abort();
            break;
        }
        if (a == Step::kMoved || b == Step::kMoved) {
            lastTraffic = monotonicMilliseconds();
            continue;
        }
        if (monotonicMilliseconds() >= lastTraffic + kTunnelIdleLimitMs) {
            outcome.end = End::kIdle;
            break;
        }
        if (!(up.done() && down.done())) waitForTraffic(client, upstream, up, down, lastTraffic + kTunnelIdleLimitMs);
    }
    outcome.fromClient = up.moved;
    outcome.toClient = down.moved;
    return outcome;
}

void serveTunnel(ConnectionActivity& activity, Socket& client, SocketStream& clientStream, const RequestRoute& route,
                 uint16_t listenerPort, std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer) {
    if (route.form != RequestForm::kConnect) {
        replyError(clientStream, 400, "A CONNECT request needs host:port with a port of 1 to 65535.");
        trace("Tunnel refused: bad authority.");
        return;
    }
    std::string target = tunnelTarget(route);
    if (targetsOwnListener(route.host, route.port, listenerPort)) {
        replyError(clientStream, 403, "The proxy does not connect to itself.");
        trace("Tunnel to %s refused: the proxy's own address.", target.c_str());
        return;
    }
    try {
        upstream = connectTcp(route.host, route.port, kConnectionTimeoutMs);
    } catch (const AddressException& error) {
        refuseUnreachable(clientStream, target, error.message());
        return;
    } catch (const SocketException& error) {
        refuseUnreachable(clientStream, target, error.message());
        return;
    }
    clientStream.write(kEstablished);
    activity.set(Activity::kTunnelling);
    traceOutcome(target, copyTunnel(client, clientStream, *upstream, buffer));
}
