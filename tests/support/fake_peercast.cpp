/*
 * Builds the fake server's answer to the PCP session-id exchange and routes each connection by its
 * first four bytes. PeerCastReply::atoms prefers the custom list, then a parent holding only the
 * sid, then the full parent followed by a top-level quit. FakePeerCast keeps its reply, other
 * handler and last request under one mutex, copying them out before use so a test may replace them
 * while connections are served.
 */
#include "support/fake_peercast.h"

#include "tovix/pcp.h"

namespace fake {

const std::string kFakeSessionId("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x01", 16);

std::vector<PcpAtom> PeerCastReply::atoms() const {
    if (!custom.empty()) return custom;
    // The second argument of pcpParent is its child count: 1 here for the sid, 5 below for the
    // atoms that follow it, with quit after them.
    if (sidOnly) return {pcpParent(parentId, 1), pcpData(pcp_id::kSid, sid)};
    return {
        pcpParent(parentId, 5),
        pcpData(pcp_id::kAgent, std::string("PeerCast/0.1218 (YT50)\0", 23)),
        pcpData(pcp_id::kSid, sid),
        pcpInt(pcp_id::kVersion, 1218),
        pcpInt(pcp_id::kRemoteIp, 0x7F000001),
        pcpShort(pcp_id::kPort, 0),
        pcpInt(pcp_id::kQuit, 1005),
    };
}

FakePeerCast::FakePeerCast(PeerCastReply reply, OtherHandler other)
    : reply_(std::move(reply)), other_(std::move(other)), server_([this](Connection& c) { serve(c); }) {}

void FakePeerCast::setReply(PeerCastReply reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = std::move(reply);
}

void FakePeerCast::setOtherHandler(OtherHandler other) {
    std::lock_guard<std::mutex> guard(mutex_);
    other_ = std::move(other);
}

std::string FakePeerCast::lastRequest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastRequest_;
}

void FakePeerCast::serve(Connection& connection) {
    std::string head;
    if (!connection.readExact(4, &head)) return;
    if (head == pcp_id::kPcp) {
        answerSessionId(connection);
        return;
    }
    // The handler is copied under the lock and called outside it, so a long stream does not block
    // setReply or lastRequest.
    OtherHandler other;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        other = other_;
    }
    if (other) other(connection, head);
}

void FakePeerCast::answerSessionId(Connection& connection) {
    // "pcp\n" is read: its length and value are next, then "helo".
    if (!connection.readExact(8) || !readPcpAtomTree(connection)) return;
    std::vector<PcpAtom> atoms;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lastRequest_ = connection.received();
        atoms = reply_.atoms();
    }
    sessionExchanges_.fetch_add(1);
    sendPcpAtoms(connection, atoms);
}

}  // namespace fake
