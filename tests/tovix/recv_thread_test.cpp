// The receive thread: frame processing driven directly over a scripted stream
// (with the clock frozen and moved frame by frame), and the connection side
// against a fake local PeerCast server.
#include <gtest/gtest.h>

#include "platform/format.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/fake_peercast.h"
#include "support/fake_server.h"
#include "support/fake_stream.h"
#include "support/fake_tracker.h"
#include "support/tvxp_encoder.h"
#include "tovix/exception.h"
#include "tovix/tovix.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake::StreamScript;

// The give-up counters are library-wide and outlive every handle; clearing them before and after
// each test keeps one test's failures from turning into refusals or wrong counts in the next.
void resetLibraryCounters() {
    tovix::global.syncLimitCount = 0;
    tovix::global.streamTypeErrorCount = 0;
}

// Checks the condition at least once, even with a zero timeout, then polls it every 2 ms; returns
// false only when the deadline has passed and the condition still does not hold.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string block(const std::string& payload) { return fake::dataBlock(payload); }

std::string dataFrame(const std::string& payload) { return fake::frame({{"data", block(payload)}}); }

// The sender's time goes in its own "sndt" element as a little-endian 32-bit value, placed ahead
// of the "data" element of the same frame.
std::string timedFrame(uint32_t sendTime, const std::string& payload) {
    return fake::frame({{"sndt", block(fake::le32(sendTime))}, {"data", block(payload)}});
}

// A frame of `unknown` elements with an id the receiver does not use, then a data element.
std::string paddedFrame(size_t unknown, const std::string& payload) {
    // With 14 unknown elements the frame holds fifteen elements in all, which the "fifteen
    // elements" case shows is still accepted.
    fake::Elements elements(unknown, {"xtra", block("zz")});
    elements.emplace_back("data", block(payload));
    return fake::frame(elements);
}

// Drops the last four bytes, which for these frames is the end id, so the frame runs straight into
// whatever follows it.
std::string withoutEndId(const std::string& frame) { return frame.substr(0, frame.size() - 4); }

// ---------------------------------------------------------------------------
// Frames over a scripted stream

// Serves its pieces in order; starting a piece moves the frozen clock on by the
// piece's advance. Past the end it fails like a connection that the peer closed.
class ScriptedStream : public Stream {
public:
    // `advance` is the number of seconds the frozen clock moves when the first byte of this piece
    // is read; later reads inside the same piece leave the clock alone.
    struct Piece {
        std::string bytes;
        uint32_t advance = 0;
    };

    // A chunk of 0 means no cap, so each read takes as much of the current piece as the buffer
    // holds; chunk 1 hands out one byte per read.
    explicit ScriptedStream(std::vector<Piece> pieces, size_t chunk = 0) : pieces_(std::move(pieces)), chunk_(chunk) {}

protected:
    // Exhausted pieces are skipped first, so empty pieces are passed over without moving the
    // clock. Example: pieces {A,1},{B,1} with chunk 1 move the clock once at A's first byte and
    // once at B's first byte, however many reads each piece takes.
    size_t readSome(char* buffer, size_t size) override {
        while (piece_ < pieces_.size() && offset_ == pieces_[piece_].bytes.size()) {
            ++piece_;
            offset_ = 0;
        }
        // feed() treats this exception as "the stream ran out", as opposed to the frame loop
        // aborting by itself.
        if (piece_ == pieces_.size()) throw SocketException("SocketEx.receive() error.", 0);
        const Piece& current = pieces_[piece_];
        if (offset_ == 0) testing_seams::advanceClock(current.advance);
        size_t count = std::min(size, current.bytes.size() - offset_);
        if (chunk_ > 0) count = std::min(count, chunk_);
        std::memcpy(buffer, current.bytes.data() + offset_, count);
        offset_ += count;
        return count;
    }
    // Writes are dropped; nothing the frame loop sends is checked here.
    void writeAll(const char*, size_t) override {}

private:
    std::vector<Piece> pieces_;
    size_t chunk_;
    size_t piece_ = 0;
    size_t offset_ = 0;
};

// The owner is a real handle whose own receive thread sits on a silent
// connection; the thread under test is driven on the test thread.
class FrameTest : public ::testing::Test {
protected:
    // The frozen clock starts here, so every local time in these tests is kStart plus the sum of
    // the piece advances read so far.
    static constexpr uint32_t kStart = 1700000000;

    // The owner's own thread gets an empty head and a stalled connection, so it blocks without
    // ever storing anything. Waiting for its request ensures that thread has connected before any
    // test feeds frames to the thread under test.
    void SetUp() override {
        resetLibraryCounters();
        testing_seams::freezeClock(kStart);
        StreamScript silent;
        silent.head.clear();
        silent.ending = StreamScript::Ending::kStall;
        server_ = std::make_unique<fake::StreamServer>(std::vector<StreamScript>{silent});
        owner_ = std::make_unique<Tovix>("http://" + server_->address() + "/stream/0123?tip=127.0.0.1:7144");
        ASSERT_TRUE(server_->peer.waitForRequests(1));
    }

    // The owner goes first so its thread stops before the server it is blocked on is destroyed;
    // the clock is unfrozen only after that.
    void TearDown() override {
        owner_.reset();
        server_.reset();
        testing_seams::unfreezeClock();
        resetLibraryCounters();
    }

    // Runs a fresh receive thread's frame loop over the pieces, each piece
    // starting one second after the previous one unless given otherwise.
    // Returns "" when the stream ran out, else the AbortException's message.
    std::string feed(const std::vector<ScriptedStream::Piece>& pieces, size_t chunk = 0) {
        // Each call builds a new RecvThread, so per-connection state such as dataCount, syncErrors
        // and the sender-time reference starts fresh. The owner's data persists across calls
        // unless resetOwner clears it, and thread_ is kept so tests can read the counters
        // afterwards.
        ScriptedStream stream(pieces, chunk);
        thread_ = std::make_unique<RecvThread>();
        thread_->owner = owner_.get();
        try {
            thread_->syncLoop(stream);
            ADD_FAILURE() << "syncLoop returned without a stop request";
        } catch (const SocketException&) {
            return "";
        } catch (const AbortException& error) {
            return error.message();
        }
        // Reached only after the ADD_FAILURE above.
        return "?";
    }

    std::string feedFrames(const std::vector<std::string>& frames) {
        std::vector<ScriptedStream::Piece> pieces;
        // Each frame becomes its own piece, starting one local second after the previous one.
        for (const auto& frame : frames) pieces.push_back({frame, 1});
        return feed(pieces);
    }

    // Takes the owner's lock because these fields belong to the handle. A nonzero lastError lets a
    // test check that reading a data element clears it.
    void resetOwner(int32_t lastError = 0) {
        std::lock_guard<std::mutex> guard(owner_->lock);
        owner_->data.clear();
        owner_->updateTime = 0;
        owner_->lastError = lastError;
    }

    std::unique_ptr<fake::StreamServer> server_;
    std::unique_ptr<Tovix> owner_;
    std::unique_ptr<RecvThread> thread_;
};

// The clock is not reset between cases, so `now` accumulates: after the 2-frame case it is
// kStart+2, and after the 3-frame case it is kStart+5, which is the expected update time. The
// 1-byte chunk case still moves the clock only once per frame.
TEST_F(FrameTest, StoresFromTheThirdDataElementWithTheLocalTime) {
    struct Case {
        int frames;
        size_t chunk;  // 1: the stream hands out one byte per read
        const char* data;
    } cases[] = {{2, 0, ""}, {3, 0, "p3"}, {4, 0, "p4"}, {3, 1, "p3"}};
    uint32_t now = kStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, chunk " << c.chunk);
        resetOwner(1);
        std::vector<ScriptedStream::Piece> pieces;
        for (int n = 1; n <= c.frames; ++n) pieces.push_back({dataFrame("p" + std::to_string(n)), 1});
        EXPECT_EQ(feed(pieces, c.chunk), "");
        now += static_cast<uint32_t>(c.frames);
        EXPECT_EQ(owner_->getData(), c.data);
        // An empty expected value means nothing was stored, so the update time stays at the 0 that
        // resetOwner set.
        EXPECT_EQ(owner_->getUpdateTime(), *c.data ? now : 0u);
        // Even the 2-frame case, which stores nothing, clears the error of 1 set above, so reading
        // any data element resets lastError.
        EXPECT_EQ(owner_->getLastError(), 0);
        // dataCount counts every data element read, including the first two, which are not stored.
        EXPECT_EQ(thread_->dataCount, static_cast<uint32_t>(c.frames));
    }
}

TEST_F(FrameTest, SenderTimesTellLiveFramesFromBacklog) {
    struct Case {
        const char* name;
        uint32_t localStep;
        std::vector<uint32_t> senderTimes;
        const char* data;
        uint32_t updateTime;
    } cases[] = {
        // The first "sndt" of a connection is always backlog: frames 2 to 4 are read, 4 is stored.
        {"live pace", 1, {1001, 1002, 1003, 1004}, "p4", 1004},
        {"exactly 4/3 of the local pace", 3, {1000, 1004, 1008, 1012}, "p4", 1012},
        {"faster than 4/3", 3, {1000, 1005, 1010, 1015}, "", 0},
        {"all in one local second", 0, {1000, 1001, 1002, 1003}, "", 0},
        // Going back is backlog too, but the reference moves to the new value.
        {"sender goes back", 1, {5000, 1000, 1001, 1002, 1003}, "p5", 1003},
    };
    // Frame n carries senderTimes[n] and starts localStep seconds after the frame before it. In
    // "exactly 4/3", the sender gains 4 seconds for every 3 local seconds and is still live, while
    // a gain of 5 per 3 makes every frame backlog. In "sender goes back", p1 is the first sndt and
    // p2 goes back to 1000, so p3 to p5 are the three live reads and p5 is stored with the
    // sender's time 1003.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetOwner();
        std::vector<ScriptedStream::Piece> pieces;
        for (size_t n = 0; n < c.senderTimes.size(); ++n) {
            pieces.push_back({timedFrame(c.senderTimes[n], "p" + std::to_string(n + 1)), c.localStep});
        }
        EXPECT_EQ(feed(pieces), "");
        EXPECT_EQ(owner_->getData(), c.data);
        EXPECT_EQ(owner_->getUpdateTime(), c.updateTime);
    }
}

TEST_F(FrameTest, BacklogFramesArePassedOverUnreadAndUncounted) {
    resetOwner(2);
    // Stays unread because of its backlog frame, so an empty key store never comes into play.
    std::string encrypted = fake::dataBlock("secret", 7, std::string(16, 'k'));
    std::string broken = "sdd!";  // a block that does not even start right
    // With an empty key store, reading the encrypted block would run the port
    // check; the broken blocks would count as failures if they were read.
    std::vector<std::string> frames = {
        fake::frame({{"sndt", block(fake::le32(1000))}, {"data", encrypted}}),
        fake::frame({{"sndt", block(fake::le32(1001))}, {"data", broken}}),
        fake::frame({{"sndt", block(fake::le32(1002))}, {"data", broken}}),
        fake::frame({{"sndt", block(fake::le32(1003))}, {"data", broken}}),
    };
    std::vector<ScriptedStream::Piece> pieces;
    // An advance of 0 keeps all four frames in one local second. The first frame is backlog as the
    // first sndt of the connection, and every later frame outruns the local pace, so nothing is
    // read, counted or allowed to change lastError.
    for (const auto& frame : frames) pieces.push_back({frame, 0});
    EXPECT_EQ(feed(pieces), "");
    EXPECT_EQ(thread_->syncErrors, 0u);
    EXPECT_EQ(thread_->dataCount, 0u);
    EXPECT_EQ(owner_->getLastError(), 2);  // unchanged
    EXPECT_EQ(owner_->keys->count(), 0u);
}

TEST_F(FrameTest, KeysAndLifetimeReachTheKeyStore) {
    std::string first(16, '\x11');
    std::string second(16, '\x22');
    std::string frame = fake::frame({
        {"keyn", block(first)},
        {"keyn", block(std::string(15, '\x33'))},  // not a key: ignored
        {"lift", block(fake::le32(90))},
        {"lift", block("abc")},                    // not a lifetime: ignored
        {"keyn", block(second)},
        {"keyn", block(first)},                    // refreshes, keeps its place
    });
    // A 5-second advance makes the keys' receive time kStart+5.
    EXPECT_EQ(feed({{frame, 5}}), "");
    KeyManager& keys = *owner_->keys;
    ASSERT_EQ(keys.count(), 2u);
    // The second arrival of `first` leaves it at index 0, ahead of `second`.
    EXPECT_EQ(keys.entries[0].value, first);
    EXPECT_EQ(keys.entries[1].value, second);
    EXPECT_EQ(keys.entries[0].time, kStart + 5);
    EXPECT_EQ(keys.lifetime, 90u);
    EXPECT_EQ(owner_->getLastError(), 0);  // no failure, no data
}

TEST_F(FrameTest, FailuresAreCountedUntilTheLimit) {
    const std::string garbage = "HTTP junk \xFF\xAA\x00 more";
    fake::Elements badDigest = fake::dataElements("p", 1);
    // Flips the low bit of the first byte of the second element in the data block, so the block
    // still parses but fails its check.
    badDigest[1].second[0] ^= 1;
    const std::string badDigestFrame = fake::frame({{"data", fake::rawBlock(badDigest)}});
    const std::string limit = "同期エラー限界.";
    // Sixteen unknown elements with no data element and no end id among them; three such frames in
    // a row reach the limit before p4 is read.
    const std::string sixteen = fake::frame(fake::Elements(16, {"xtra", block("zz")}));
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::string ending;  // "" when the stream ran out
        uint32_t syncLimitCount;
        uint32_t streamTypeErrorCount;
        int32_t lastError;
        const char* data;
    } cases[] = {
        {"garbage and partial markers between frames",
         {garbage, dataFrame("p1"), garbage, dataFrame("p2"), "\xFF\xAA\x00", dataFrame("p3"), garbage},
         "", 0, 0, 0, "p3"},
        {"unknown elements are passed over", {paddedFrame(2, "p1"), paddedFrame(1, "p2"), paddedFrame(3, "p3")},
         "", 0, 0, 0, "p3"},
        {"fifteen elements and the end id", {paddedFrame(14, "p1"), paddedFrame(14, "p2"), paddedFrame(14, "p3")},
         "", 0, 0, 0, "p3"},
        {"sixteen elements", {sixteen, sixteen, sixteen, dataFrame("p4")}, limit, 1, 0, 1, ""},
        {"three bad version bytes",
         {fake::frame({{"data", block("p")}}, 3), fake::frame({{"data", block("p")}}, 5),
          fake::frame({{"data", block("p")}}, 0), dataFrame("p4")},
         limit, 1, 1, 1, ""},
        {"reader errors", {badDigestFrame, badDigestFrame, badDigestFrame}, limit, 1, 0, 1, ""},
        {"a good frame clears earlier failures",
         {fake::frame({}, 3), badDigestFrame, dataFrame("p1"), badDigestFrame, fake::frame({}, 3)},
         "", 0, 0, 1, ""},
        // The cut frame reads the next frame's marker as an element id; that frame is lost.
        {"frame cut before its end id",
         {withoutEndId(dataFrame("p1")), dataFrame("p2"), dataFrame("p3"), dataFrame("p4"), dataFrame("p5")},
         "", 0, 0, 0, "p5"},
        {"connection ends inside a frame", {dataFrame("p1"), dataFrame("p2").substr(0, 20)}, "", 0, 0, 0, ""},
        {"marker ends at byte 1,999,999", {std::string(1999995, '\0'), dataFrame("p1")}, "", 0, 0, 0, ""},
        {"marker ends at byte 2,000,000", {std::string(1999996, '\0'), dataFrame("p1")}, "", 0, 0, 1, ""},
    };
    // Three consecutive failures abort with the limit message, set syncLimitCount to 1 and leave
    // lastError at 1. A bad version byte also raises streamTypeErrorCount. In "a good frame
    // clears", the failures come two at a time, split by p1, so the loop never aborts. p1 is the
    // first data element of that connection and is not stored. The 2,000,000-byte case is a single
    // failure: its lastError is 1, but the stream then runs out without an abort.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case because each aborting case raises the library-wide counters.
        resetLibraryCounters();
        resetOwner();
        EXPECT_EQ(feedFrames(c.frames), c.ending);
        EXPECT_EQ(tovix::global.syncLimitCount.load(), c.syncLimitCount);
        EXPECT_EQ(tovix::global.streamTypeErrorCount.load(), c.streamTypeErrorCount);
        EXPECT_EQ(owner_->getLastError(), c.lastError);
        EXPECT_EQ(owner_->getData(), c.data);
    }
}

// What the status page reads from another thread: the newest store with its
// local time, the keys, the newest error.
TEST_F(FrameTest, StatusShowsTheNewestStoreTheKeysAndTheLastError) {
    TovixStatus fresh = owner_->status();
    EXPECT_EQ(fresh.url, "http://" + server_->address() + "/stream/0123?tip=127.0.0.1:7144");
    EXPECT_EQ(fresh.lastError, 0);
    EXPECT_EQ(fresh.lastMessage, "");
    EXPECT_EQ(fresh.length + fresh.updateTime + fresh.storeTime + fresh.keyCount, 0u);

    // The key frame comes first, so sndt 1001 is the first sender time and is backlog. Frames 1002
    // to 1004 are read, and "payload4" (length 8) is stored. Five one-second pieces put the local
    // store time at kStart+5.
    std::vector<ScriptedStream::Piece> pieces = {
        {fake::frame({{"keyn", block(std::string(16, '\x11'))}, {"keyn", block(std::string(16, '\x22'))}}), 1}};
    for (uint32_t n = 1; n <= 4; ++n) pieces.push_back({timedFrame(1000 + n, "payload" + std::to_string(n)), 1});
    EXPECT_EQ(feed(pieces), "");
    TovixStatus stored = owner_->status();
    EXPECT_EQ(stored.length, 8u);
    EXPECT_EQ(stored.updateTime, 1004u);    // the sender's time stamp
    EXPECT_EQ(stored.storeTime, kStart + 5);  // the local clock
    EXPECT_EQ(stored.keyCount, 2u);
    EXPECT_EQ(stored.lastMessage, "");

    // A fresh thread whose only frame has a bad version byte sets the error and its message, but
    // leaves the earlier store untouched.
    EXPECT_EQ(feedFrames({fake::frame({{"data", block("p")}}, 3)}), "");
    TovixStatus failed = owner_->status();
    EXPECT_EQ(failed.lastError, 1);
    EXPECT_EQ(failed.lastMessage, "ストリームバージョンが不正.");
    EXPECT_EQ(failed.length, 8u);
}

TEST_F(FrameTest, ADataElementResetsTheLibraryGiveUps) {
    tovix::global.syncLimitCount = 2;
    tovix::global.streamTypeErrorCount = 2;
    // p1 is not stored, being the first data element of its connection, yet reading it zeroes
    // syncLimitCount; streamTypeErrorCount is left as it was.
    EXPECT_EQ(feedFrames({dataFrame("p1")}), "");
    EXPECT_EQ(tovix::global.syncLimitCount.load(), 0u);
    EXPECT_EQ(tovix::global.streamTypeErrorCount.load(), 2u);
}

// ---------------------------------------------------------------------------
// Connections to a fake local PeerCast server

const char* const kChannelId = "0123456789ABCDEF0123456789ABCDEF";

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { resetLibraryCounters(); }
    // The handle is destroyed while the sleep divisor is still in effect, so its thread's waits
    // stay short until the thread ends.
    void TearDown() override {
        handle_.reset();
        testing_seams::setSleepDivisor(1);
        resetLibraryCounters();
    }

    Tovix& open(const std::string& address) {
        handle_ = std::make_unique<Tovix>("http://" + address + "/stream/" + kChannelId + "?tip=127.0.0.1:7145");
        return *handle_;
    }

    // In these tests, -1 shows the thread has ended or was closed, and 2 shows a lost connection
    // waiting to be retried.
    bool endsWith(int32_t state, int timeoutMs = 3000) {
        return eventually([&] { return handle_->getLastError() == state; }, timeoutMs);
    }

    std::unique_ptr<Tovix> handle_;
};

// Three data elements are needed because only the third of a connection is stored.
std::string threeFrames() { return dataFrame("p1") + dataFrame("p2") + dataFrame("p3"); }

// The bytes in pieces of `size`, so that frames and lines straddle receives.
std::vector<std::string> inPieces(const std::string& bytes, size_t size) {
    std::vector<std::string> pieces;
    // The last piece may be shorter than `size`.
    for (size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
    return pieces;
}

TEST_F(ConnectTest, RequestsTheStreamAndStoresItsFrames) {
    const char* heads[] = {
        nullptr,  // a real server's head
        "HTTP/1.1 200 OK\nServer:x\n\n",
        "HTTP/1.0 200 OK\rA: b\r\r",
        "HTTP/1.0 200 OK\r\n\r\n",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head ? head : "real head");
        StreamScript script;
        if (head) script.head = head;
        // Seven-byte pieces make every frame straddle several receives.
        script.pieces = inPieces(threeFrames(), 7);
        script.ending = StreamScript::Ending::kStall;
        fake::StreamServer server({script});
        Tovix& handle = open(server.address());
        ASSERT_TRUE(eventually([&] { return handle.getLength() > 0; }));
        EXPECT_EQ(handle.getData(), "p3");
        EXPECT_EQ(handle.getLastError(), 0);
        ASSERT_EQ(server.peer.requests().size(), 1u);
        // Whatever head the server sends, the request is a single HTTP/1.0 GET whose Host is the
        // URL's host and whose path includes the query.
        EXPECT_EQ(server.peer.requests()[0],
                  "GET /stream/" + std::string(kChannelId) + "?tip=127.0.0.1:7145 HTTP/1.0\r\n"
                  "Host: 127.0.0.1\r\n"
                  "User-Agent: Tovix/0.3.1.6\r\n"
                  "\r\n");
        // The handle goes before the server, which is destroyed at the end of the loop body.
        handle_.reset();
    }
}

// Some servers frame the stream as an HTTP chunked body, even for HTTP/1.0
// requests and with "Name:value" headers; frames then straddle chunks.
TEST_F(ConnectTest, DecodesAChunkedStream) {
    std::string chunked;
    for (const std::string& piece : inPieces(threeFrames(), 13)) {
        // Each chunk's size line is written in lowercase hexadecimal.
        chunked += format("%zx\r\n", piece.size()) + piece + "\r\n";
    }
    StreamScript script;
    script.head = "HTTP/1.0 200 OK\r\nTransfer-Encoding:chunked\r\nServer:x\r\n\r\n";
    // Re-splitting into 5-byte pieces makes chunk size lines and chunk ends straddle receives as
    // well.
    script.pieces = inPieces(chunked, 5);
    script.ending = StreamScript::Ending::kStall;
    fake::StreamServer server({script});
    Tovix& handle = open(server.address());
    ASSERT_TRUE(eventually([&] { return handle.getLength() > 0; }));
    EXPECT_EQ(handle.getData(), "p3");
    EXPECT_EQ(handle.getLastError(), 0);
}

TEST_F(ConnectTest, AnswersOtherThan200EndTheThread) {
    // With waits this short, any retry would show as a second connection; served() == 1 shows none
    // happened.
    testing_seams::setSleepDivisor(1000);  // a retry would come at once
    for (const char* head : {"HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0 503 Service Unavailable\r\n\r\n",
                             "HTTP/1.0 200\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.0 99999999999 Big\r\n\r\n"}) {
        SCOPED_TRACE(head);
        StreamScript script;
        script.head = head;
        script.pieces = {threeFrames()};
        script.ending = StreamScript::Ending::kStall;
        fake::StreamServer server({script});
        open(server.address());
        EXPECT_TRUE(endsWith(-1));
        EXPECT_EQ(handle_->getLength(), 0u);
        EXPECT_EQ(server.peer.served(), 1);
        handle_.reset();
    }
}

TEST_F(ConnectTest, ALostConnectionIsRetriedAfterTheWait) {
    testing_seams::setSleepDivisor(100);  // the 30-second wait takes 0.3 s
    StreamScript closedBeforeStatus;
    // An empty head closes before the status line; the default head closes after the head, with no
    // frames.
    closedBeforeStatus.head.clear();
    StreamScript closedAfterHead;
    StreamScript stall;
    stall.ending = StreamScript::Ending::kStall;
    for (const auto& first : {closedBeforeStatus, closedAfterHead}) {
        fake::StreamServer server({first, stall});
        open(server.address());
        EXPECT_TRUE(endsWith(2));
        EXPECT_EQ(server.peer.served(), 1);  // still waiting
        EXPECT_TRUE(server.peer.waitForRequests(2));
        // Still 2 after the reconnect, because the stalled second connection has delivered no data
        // element to clear it.
        EXPECT_EQ(handle_->getLastError(), 2);
        handle_.reset();
    }
}

TEST_F(ConnectTest, ThreeUnproductiveAttemptsInARowEndTheThread) {
    testing_seams::setSleepDivisor(1000);
    StreamScript productive;
    productive.pieces = {threeFrames()};
    StreamScript broken;
    // Two data elements and then a close count as unproductive, since fewer than three were read.
    broken.pieces = {dataFrame("p1") + dataFrame("p2")};
    struct Case {
        const char* name;
        std::vector<StreamScript> scripts;
        int connections;
    } cases[] = {
        {"connections that break before three data elements", {broken}, 3},
        {"a productive connection restarts the count", {productive, broken}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::StreamServer server(c.scripts);
        open(server.address());
        EXPECT_TRUE(endsWith(-1));
        EXPECT_EQ(server.peer.served(), c.connections);
        handle_.reset();
    }

    SCOPED_TRACE("refused connections");
    // Refused connections count as unproductive attempts too.
    open("127.0.0.1:" + std::to_string(fake::unusedPort()));
    EXPECT_TRUE(endsWith(-1));
}

TEST_F(ConnectTest, CloseIsPromptInABlockedReadAndInTheWait) {
    StreamScript stall;
    stall.pieces = {dataFrame("p1")};
    stall.ending = StreamScript::Ending::kStall;
    fake::StreamServer server({stall});

    open(server.address());
    ASSERT_TRUE(server.peer.waitForRequests(1));
    // By now p1 has been read and the thread is blocked looking for the next frame's marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the marker search
    auto start = Clock::now();
    handle_->close();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(handle_->getLastError(), -1);

    // The sleep divisor is still 1 here, so the retry wait after the refusal is the full 30
    // seconds, and close() must cut it short.
    open("127.0.0.1:" + std::to_string(fake::unusedPort()));  // real 30-second wait
    ASSERT_TRUE(endsWith(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = Clock::now();
    handle_->close();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(handle_->getLastError(), -1);
}

// Encrypted frames: the thread fetches the session id from the local server
// (the same port as the stream) and the keys from the tracker.
TEST_F(ConnectTest, DecryptsWithTheTrackersKeys) {
    const std::string current(16, 'c');
    const std::string next(16, 'n');
    const std::string previous(16, 'p');
    struct Case {
        const char* name;
        fake::TrackerReply reply;
        std::string frameKey;
        const char* data;  // nullptr: the thread ends
    } cases[] = {
        {"current key", fake::TrackerReply::withKeys(7144, current, next, previous), current, "p3"},
        {"previous key", fake::TrackerReply::withKeys(7144, current, next, previous), previous, "p3"},
        {"no tracker key fits", fake::TrackerReply::withKeys(7144, current, next, previous), std::string(16, 'x'),
         nullptr},
        {"tracker confirms no port", fake::TrackerReply::withKeys(0, current, next, previous), current, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeTracker tracker(c.reply);
        StreamScript script;
        for (int n = 1; n <= 3; ++n) {
            script.pieces.push_back(fake::frame({{"data", fake::dataBlock("p" + std::to_string(n), 7, c.frameKey)}}));
        }
        script.ending = StreamScript::Ending::kStall;
        fake::StreamPeer stream({script});
        fake::FakePeerCast peercast(fake::PeerCastReply(),
                                    [&](fake::Connection& connection, const std::string&) { stream.serve(connection); });
        // The stream is served on the fake PeerCast's own port, and the tip points at the fake
        // tracker.
        handle_ = std::make_unique<Tovix>("http://127.0.0.1:" + std::to_string(peercast.port()) + "/stream/" +
                                          kChannelId + "?tip=127.0.0.1:" + std::to_string(tracker.port()));
        if (c.data) {
            ASSERT_TRUE(eventually([&] { return handle_->getLength() > 0; }, 10000));
            EXPECT_EQ(handle_->getData(), c.data);
            EXPECT_EQ(handle_->getLastError(), 0);
        } else {
            EXPECT_TRUE(endsWith(-1, 10000));
            EXPECT_EQ(handle_->getLength(), 0u);
            // A key failure or a port refusal ends the thread outright, with no reconnection.
            EXPECT_EQ(stream.served(), 1);  // not retried
        }
        // Each case makes exactly one session exchange and one tracker connection, whether or not
        // decryption succeeds.
        EXPECT_EQ(peercast.sessionExchanges(), 1);
        EXPECT_EQ(tracker.connectionCount(), 1);
        // Releases the stalled stream connection so that destroying the handle and the fakes does
        // not wait on it.
        stream.releaseStalls();
        handle_.reset();
    }
}

}  // namespace
