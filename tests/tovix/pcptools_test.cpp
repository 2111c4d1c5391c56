/*
 * Tests getSID and pcpPortCheck against a FakePeerCast and a FakeTracker that every test fixture
 * starts, with the clock frozen at kNow. SetUp points ChannelParams at both fakes and at the
 * fixture's KeyManager. Each test then checks the request bytes the fakes recorded, the result or
 * the thrown message, and the keys left in the store. errorOf and the case tables merge a result
 * and an error message into one expected string.
 */
#include "tovix/pcptools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/errors.h"
#include "support/fake_peercast.h"
#include "support/fake_tracker.h"
#include "support/tvxp_encoder.h"
#include "tovix/exception.h"
#include "tovix/key.h"

namespace {

using namespace std::string_literals;
using fake::pcpData;
using fake::pcpInt;
using fake::pcpParent;
using fake::pcpShort;

constexpr uint32_t kNow = 1700000000;
constexpr int32_t kTimeoutMs = 2000;

const std::string kCurrent(16, 'c');
const std::string kNext(16, 'n');
const std::string kPrevious(16, 'p');

// Runs `call`; returns the message of the Exception it raises, "(none)" if none.
template <typename Call>
std::string errorOf(Call call) {
    // Only errors caught as Exception become messages; anything else escapes to gtest.
    try {
        call();
    } catch (const Exception& error) {
        return error.message();
    }
    return "(none)";
}

// Each key's first byte shows its place, so stored keys c, n and p read "cnp".
std::string letters(const KeyManager& keys) {
    std::string out;
    for (const Key& key : keys.entries) out.push_back(key.value[0]);
    return out;
}

fake::PeerCastReply realReply(const std::string& sid, bool sidOnly = false) {
    fake::PeerCastReply reply;
    reply.sid = sid;
    reply.sidOnly = sidOnly;
    return reply;
}

fake::PeerCastReply customReply(std::vector<fake::PcpAtom> atoms) {
    fake::PeerCastReply reply;
    reply.custom = std::move(atoms);
    return reply;
}

class PcpExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_seams::freezeClock(kNow);
        params.keys = &keys;
        params.host = peercast.host();
        params.port = peercast.port();
        params.tipHost = tracker.host();
        params.tipPort = tracker.port();
    }
    void TearDown() override { testing_seams::unfreezeClock(); }

    fake::FakePeerCast peercast;
    fake::FakeTracker tracker;
    KeyManager keys;
    ChannelParams params;
};

TEST_F(PcpExchangeTest, GetSidSendsTheGreetingAndTakesTheSessionId) {
    EXPECT_EQ(getSID(peercast.host(), peercast.port(), kTimeoutMs), fake::kFakeSessionId);
    // The 20 bytes are the "pcp\n" atom holding version 1, then a "helo" parent declaring 0
    // children.
    EXPECT_EQ(peercast.lastRequest(), std::string("pcp\n\x04\0\0\0\x01\0\0\0helo\0\0\0\x80", 20));
}

TEST_F(PcpExchangeTest, GetSidReadsOneAtomBeyondTheChildren) {
    const std::string sid(16, 's');
    fake::PeerCastReply wrongParent;
    wrongParent.parentId = "helo";
    // Each case feeds getSID one reply. A short sid is skipped in favour of a later 16-byte one.
    // With only a short sid before the close, the next read fails. The "child is a parent" case
    // fails in readBin, because the count word with bit 31 set is read as an oversized length.
    struct Case {
        const char* name;
        fake::PeerCastReply reply;
        std::string expected;  // the session id, or the error message
    } cases[] = {
        {"sid as the extra atom", customReply({pcpParent("oleh", 1), pcpInt("ver\0"s, 1218), pcpData("sid\0"s, sid)}),
         sid},
        {"short sid ignored, later one taken",
         customReply({pcpParent("oleh", 2), pcpData("sid\0"s, "8 bytes!"), pcpData("sid\0"s, sid), pcpInt("quit", 0)}),
         sid},
        {"no 16-byte sid", realReply("8 bytes!"), "Get SID failed."},
        {"sid only, then close", realReply(sid, true), sid},
        {"short sid only, then close", realReply("8 bytes!", true), "SocketEx.receive() error."},
        {"wrong parent", wrongParent, "Local server is not PeerCast."},
        {"data atom first", customReply({pcpData("sid\0"s, sid)}), "PCP.readParent() Invalid PCP parent."},
        {"child is a parent", customReply({pcpParent("oleh", 1), pcpParent("host", 0)}),
         "PCP.readBin() Packet size is too big."},
    };
    for (auto& c : cases) {
        peercast.setReply(c.reply);
        std::string result;
        std::string error = errorOf([&] { result = getSID(peercast.host(), peercast.port(), kTimeoutMs); });
        // The result is compared when nothing was thrown, and the message otherwise.
        EXPECT_EQ(error == "(none)" ? result : error, c.expected) << c.name;
    }
}

TEST_F(PcpExchangeTest, PortCheckSendsSidAndPingAndStoresTheKeys) {
    keys.add(std::string(16, 'o'), 0);
    keys.lifetime = 60;
    // The old key, lifetime and lastIndex must all be reset by the port check.
    keys.lastIndex = 1;
    tracker.setReply(fake::TrackerReply::withKeys(7144, kCurrent, kNext, kPrevious));

    EXPECT_EQ(pcpPortCheck(params, kTimeoutMs), 7144);
    EXPECT_EQ(letters(keys), "cnp");
    for (const Key& key : keys.entries) EXPECT_EQ(key.time, kNow);
    EXPECT_EQ(keys.lifetime, 0u);
    EXPECT_EQ(keys.lastIndex, -1);

    // 12 bytes of "pcp\n", 8 for "helo" with 2 children, an 8-byte sid header plus the 16-byte
    // session id, and 8 for the "ping" header plus a 2-byte port. That totals 54.
    std::string expected = std::string("pcp\n\x04\0\0\0\x01\0\0\0helo\x02\0\0\x80sid\0\x10\0\0\0", 28) +
                           fake::kFakeSessionId + std::string("ping\x02\0\0\0", 8) + fake::le16(params.port);
    EXPECT_EQ(tracker.lastRequest(), expected);
    EXPECT_EQ(expected.size(), 54u);
}

TEST_F(PcpExchangeTest, PortCheckActsOnTheTrackersAtomsInOrder) {
    const std::string key15(15, 'n');
    struct Case {
        const char* name;
        std::vector<fake::PcpAtom> children;
        std::string expected;  // the port as text, or the error message
        std::string keysLeft;
    } cases[] = {
        {"port 0", {pcpShort("port", 0), pcpData("keyc", kCurrent)}, "0", "c"},
        {"no port", {pcpData("keyc", kCurrent), pcpData("keyp", kPrevious)}, "0", "cp"},
        {"last port wins", {pcpShort("port", 1), pcpShort("port", 7145)}, "7145", ""},
        {"same key twice", {pcpData("keyc", kCurrent), pcpData("keyn", kCurrent), pcpShort("port", 9)}, "9", "c"},
        {"unknown ids ignored", {pcpData("keyx", std::string(3, 'x')), pcpShort("port", 8)}, "8", ""},
        {"port of 1 byte", {pcpData("port", "\x01")}, "pcpPortCheck() Invalid PCP data. (1)", ""},
        {"keyc of 17 bytes", {pcpData("keyc", std::string(17, 'c'))}, "pcpPortCheck() Invalid PCP data. (2)", ""},
        {"keyn of 15 bytes", {pcpData("keyc", kCurrent), pcpData("keyn", key15), pcpData("keyp", kPrevious)},
         "pcpPortCheck() Invalid PCP data. (3)", "c"},
        {"empty keyp", {pcpData("keyn", kNext), pcpData("keyp", "")}, "pcpPortCheck() Invalid PCP data. (4)", "n"},
        {"child is a parent", {pcpParent("host", 0)}, "PCP.readBin() Packet size is too big.", ""},
    };
    // The tracker's atoms are acted on in order, so keys stored before a bad atom stay. For
    // example, "keyn of 15 bytes" leaves "c". A key repeated under another id is stored once. Each
    // size error has its own number, from (1) for port to (4) for keyp.
    for (auto& c : cases) {
        fake::TrackerReply reply;
        reply.children = c.children;
        tracker.setReply(reply);
        std::string result;
        // The port is turned into text so it can be compared in the same column as error messages.
        std::string error = errorOf([&] { result = std::to_string(pcpPortCheck(params, kTimeoutMs)); });
        EXPECT_EQ(error == "(none)" ? result : error, c.expected) << c.name;
        EXPECT_EQ(letters(keys), c.keysLeft) << c.name;
    }
}

TEST_F(PcpExchangeTest, PortCheckRefusesATrackerThatIsNotPeerCast) {
    fake::TrackerReply wrongParent;
    wrongParent.parentId = "helo";
    tracker.setReply(wrongParent);
    EXPECT_EQ(errorOf([&] { pcpPortCheck(params, kTimeoutMs); }), "Tracket is not PeerCast.");

    fake::TrackerReply dataFirst;
    dataFirst.custom = {pcpShort("port", 7144)};
    // A data atom where the parent should be fails in readParent, before any port or key is taken.
    tracker.setReply(dataFirst);
    EXPECT_EQ(errorOf([&] { pcpPortCheck(params, kTimeoutMs); }), "PCP.readParent() Invalid PCP parent.");
}

TEST_F(PcpExchangeTest, TrackerWithoutTheExtraAtomFailsAtTheTimeOut) {
    fake::TrackerReply reply = fake::TrackerReply::withKeys(7144, kCurrent, kNext, kPrevious);
    // Without the extra atom after the children, the client keeps waiting for one more atom. It
    // fails only when the 300 ms receive time-out runs out, and the keys already read stay stored.
    reply.extraAtoms = false;
    tracker.setReply(reply);
    auto start = std::chrono::steady_clock::now();
    try {
        pcpPortCheck(params, 300);
        ADD_FAILURE() << "no time-out";
    } catch (const SocketException& error) {
        EXPECT_EQ(error.message(), "SocketEx.receive() error.");
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(letters(keys), "cnp");
}

TEST_F(PcpExchangeTest, EachConnectionIsReleasedWhenItsExchangeEnds) {
    tracker.setReply(fake::TrackerReply::withKeys(7144, kCurrent, kNext, kPrevious));
    pcpPortCheck(params, kTimeoutMs);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The fake sees the client's close on its own thread, so this polls for up to 3 seconds.
    while (tracker.closedByClient() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(tracker.closedByClient(), 1);
    // One session exchange with the PeerCast fake and one closed tracker connection show that each
    // connection was used once and closed.
    EXPECT_EQ(peercast.sessionExchanges(), 1);
}

TEST_F(PcpExchangeTest, UnreachablePeersRaiseSocketOrAddressErrors) {
    keys.add(kCurrent, 0);
    ChannelParams noServer = params;
    noServer.port = fake::unusedPort();
    EXPECT_THROW(pcpPortCheck(noServer, kTimeoutMs), SocketException);
    // The store is cleared even though the PeerCast fake cannot be reached.
    EXPECT_EQ(keys.count(), 0u);  // cleared before anything else

    ChannelParams noTracker = params;
    noTracker.tipPort = fake::unusedPort();
    EXPECT_THROW(pcpPortCheck(noTracker, kTimeoutMs), SocketException);

    ChannelParams badHost = params;
    // An empty tracker host fails as an address error, not as a socket error.
    badHost.tipHost = "";
    EXPECT_THROW(pcpPortCheck(badHost, kTimeoutMs), AddressException);
}

}  // namespace
