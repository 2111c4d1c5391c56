/*
 * Answers each connection's PCP greeting with the atoms of the current TrackerReply, then times
 * how long the client keeps the connection open. The reply and the recorded request are read and
 * written under the mutex, so setReply from a test thread never races a handler.
 */
#include "support/fake_tracker.h"

#include <chrono>

#include "tovix/pcp.h"

namespace fake {

namespace {
// How long the fake holds a finished reply open for the client (the
// connection's read time-out); a close seen before that is the client's.
constexpr int kWaitForCloseMs = 5000;
}  // namespace

TrackerReply TrackerReply::withKeys(uint16_t port, const std::string& current, const std::string& next,
                                    const std::string& previous) {
    TrackerReply reply;
    reply.children = {pcpShort(pcp_id::kPort, port), pcpData(pcp_id::kKeyCurrent, current),
                      pcpData(pcp_id::kKeyNext, next), pcpData(pcp_id::kKeyPrevious, previous)};
    return reply;
}

std::vector<PcpAtom> TrackerReply::atoms() const {
    if (!custom.empty()) return custom;
    // The parent's count is the number of children, so withKeys gives 4; the two extra atoms
    // follow as siblings outside that count.
    std::vector<PcpAtom> atoms{pcpParent(parentId, static_cast<uint32_t>(children.size()))};
    atoms.insert(atoms.end(), children.begin(), children.end());
    if (extraAtoms) {
        atoms.push_back(pcpInt(pcp_id::kOk, 0));
        atoms.push_back(pcpParent(pcp_id::kRoot, 0));
    }
    return atoms;
}

FakeTracker::FakeTracker(TrackerReply reply)
    : reply_(std::move(reply)), server_([this](Connection& c) { serve(c); }) {}

void FakeTracker::setReply(TrackerReply reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = std::move(reply);
}

std::string FakeTracker::lastRequest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastRequest_;
}

void FakeTracker::serve(Connection& connection) {
    // A connection without a full greeting records nothing and gets no reply.
    if (!readPcpGreeting(connection)) return;
    std::vector<PcpAtom> atoms;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lastRequest_ = connection.received();
        atoms = reply_.atoms();
    }
    sendPcpAtoms(connection, atoms);
    connection.setTimeoutMs(kWaitForCloseMs);
    auto start = std::chrono::steady_clock::now();
    connection.readToEnd();
    // A return before the time-out means the client closed; one that lasts the full 5000 ms is the
    // fake's own time-out and is not counted.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kWaitForCloseMs)) {
        closedByClient_.fetch_add(1);
    }
}

}  // namespace fake
