/*
 * Runs the port check's two PCP exchanges, each over a PcpConnection that closes its socket at
 * scope exit. getSID greets the local server with an empty helo and looks for a 16-byte sid in its
 * oleh reply. pcpPortCheck empties the key store, obtains that sid, then sends the tracker a helo
 * with sid and ping children. Every atom of the tracker's reply goes through applyTrackerAtom.
 */
#include "tovix/pcptools.h"

#include <memory>

#include "platform/clock.h"
#include "platform/net.h"
#include "tovix/common.h"
#include "tovix/exception.h"
#include "tovix/key.h"
#include "tovix/socket.h"

namespace {

// One exchange's connection; the time-out bounds the connect too.
class PcpConnection {
public:
    PcpConnection(const std::string& host, uint16_t port, int32_t timeoutMs)
        : socket_(connectTcp(host, port, timeoutMs)), stream_(*socket_), pcp(stream_) {}
    ~PcpConnection() { socket_->close(); }

private:
    std::unique_ptr<TcpSocketEx> socket_;
    SocketStream stream_;

public:
    PCP pcp;
};

void sendHello(PCP& pcp, uint32_t children) {
    // Each connection opens with the "pcp\n" atom holding int 1. `children` is the number of atoms
    // the caller writes after the helo: 0 for getSID, 2 for the tracker.
    writeInt(pcp_id::kPcp, 1, pcp);
    pcp.writeParent(pcp_id::kHelo, children);
}

// The n announced children and the one atom after them, as the peers send it.
uint64_t atomsToRead(const PcpParent& reply) { return uint64_t{reply.children} + 1; }

uint16_t readPort(const std::string& content) {
    if (content.size() != 2) throw StreamExceptionEx("pcpPortCheck() Invalid PCP data. (1)");
    // The value is little-endian: bytes 0x90 0x1F give port 8080.
    return static_cast<uint16_t>(static_cast<uint8_t>(content[0]) | (static_cast<uint8_t>(content[1]) << 8));
}

void addKey(KeyManager& keys, const std::string& content, const char* invalidMessage, uint32_t time) {
    if (content.size() != kKeySize) throw StreamExceptionEx(invalidMessage);
    keys.add(content, time);
}

// Acts on one atom of the tracker's reply: a "port" atom sets `port`, a key
// atom adds its key.
void applyTrackerAtom(const PcpData& atom, KeyManager& keys, uint16_t& port) {
    // Atoms with any other id, such as agnt or ver, are read and ignored.
    if (atom.id == pcp_id::kPort) {
        port = readPort(atom.content);
    } else if (atom.id == pcp_id::kKeyCurrent) {
        trace("現在の鍵をセット.");
        addKey(keys, atom.content, "pcpPortCheck() Invalid PCP data. (2)", 0);
    } else if (atom.id == pcp_id::kKeyNext) {
        trace("次の鍵をセット.");
        // The offsets come from keys.lifetime, which pcpPortCheck's clear() has set to 0 before
        // any atom arrives.
        addKey(keys, atom.content, "pcpPortCheck() Invalid PCP data. (3)", nowSeconds() + keys.lifetime);
    } else if (atom.id == pcp_id::kKeyPrevious) {
        trace("前の鍵をセット.");
        addKey(keys, atom.content, "pcpPortCheck() Invalid PCP data. (4)", nowSeconds() - keys.lifetime);
    }
}

}  // namespace

void writeInt(std::string_view id, int32_t value, PCP& pcp) {
    std::string content(4, '\0');
    uint32_t bits = static_cast<uint32_t>(value);
    // The value goes through an unsigned conversion, so -2 is written as the bytes FE FF FF FF.
    for (int n = 0; n < 4; ++n) content[n] = static_cast<char>((bits >> (8 * n)) & 0xFF);
    pcp.writeBin(id, content);
}

void writeShort(std::string_view id, uint16_t value, PCP& pcp) {
    char content[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    pcp.writeBin(id, std::string_view(content, 2));
}

std::string getSID(const std::string& host, uint16_t port, int32_t timeoutMs) {
    PcpConnection connection(host, port, timeoutMs);
    PCP& pcp = connection.pcp;
    sendHello(pcp, 0);
    PcpParent reply = pcp.readParent();
    if (reply.id != pcp_id::kOleh) throw StreamExceptionEx("Local server is not PeerCast.");
    std::string sid;
    for (uint64_t n = 0; n < atomsToRead(reply); ++n) {
        PcpData atom;
        try {
            atom = pcp.readBin();
        } catch (const SocketException&) {
            // A server that sends only what it announced ends here; its
            // children are complete, so a session id among them stands.
            if (n + 1 == atomsToRead(reply) && !sid.empty()) break;
            throw;
        }
        // A sid atom of another length is passed over. A later valid sid replaces an earlier one.
        if (atom.id == pcp_id::kSid && atom.content.size() == kSessionIdSize) sid = std::move(atom.content);
    }
    if (sid.empty()) throw StreamExceptionEx("Get SID failed.");
    return sid;
}

uint16_t pcpPortCheck(ChannelParams params, int32_t timeoutMs) {
    KeyManager& keys = *params.keys;
    // The store is emptied before any network step, so a failing getSID leaves it empty.
    keys.clear();
    std::string sid = getSID(params.host, params.port, timeoutMs);

    PcpConnection connection(params.tipHost, params.tipPort, timeoutMs);
    PCP& pcp = connection.pcp;
    sendHello(pcp, 2);
    // The sid and ping atoms are the two children announced by sendHello(pcp, 2).
    pcp.writeBin(pcp_id::kSid, sid);
    writeShort(pcp_id::kPing, params.port, pcp);

    PcpParent reply = pcp.readParent();
    if (reply.id != pcp_id::kOleh) throw StreamExceptionEx("Tracket is not PeerCast.");
    uint16_t port = 0;
    // Each atom is applied as soon as it is read, so keys taken before a failing atom stay in the
    // store. `port` keeps the value of the last port atom.
    for (uint64_t n = 0; n < atomsToRead(reply); ++n) applyTrackerAtom(pcp.readBin(), keys, port);
    return port;
}
