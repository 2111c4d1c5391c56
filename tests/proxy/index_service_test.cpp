/*
 * Runs ServerThread::serveIndex in process against a FakeYp and checks four results of each
 * request: the HTTP reply written to a MemoryStream, the console lines captured from stdout, the
 * downloaded copy in global.indexCopies, and the IndexCache record keyed by the list's absolute
 * URL. The fixture clears that shared global state under global.lock and freezes the clock before
 * and after each test, so cache age moves only through advanceClock and freezeClock. Stream
 * handles are real Tovix objects, or ScriptedHandle ones whose polled error, update time and data
 * a test sets directly. The last test starts the proxy binary and talks HTTP to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "proxy/global.h"
#include "proxy/server_thread.h"
#include "support/fake_server.h"
#include "support/fake_yp.h"
#include "support/proxy_process.h"
#include "tovix/tovix.h"

namespace {

using Mode = fake::FakeYp::Mode;

// Thirty-two hex digits in mixed case, used as the raw channel's id and expected back unchanged in
// the stream handle's path.
const char* kChannelId = "0123456789abcdef0123456789ABCDEF";
// A list line that is not the raw channel, placed first so the server has to look past line one;
// its fields are separated by "<>".
const char* kOtherLine = "news<>FFFF<>198.51.100.1:7144<><>talk<><><><><>FLV<><><><><><><><><>\n";

// A channel list that names the raw data channel on its second line.
std::string listWithRawChannel(const std::string& channelId, const std::string& tip) {
    return std::string(kOtherLine) + "index.txt<>" + channelId + "<>" + tip +
           "<><><>list<>-1<>-1<>0<>RAW<><><><><><>0:01<><><>0\n";
}

// Returns everything after the first blank line, or an empty string when there is no head end, as
// for the empty reply to a request that was not handled.
std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Splits captured stdout at newlines; a final newline adds no empty line, and empty text gives an
// empty vector, which the tests compare with Lines{}.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using Lines = std::vector<std::string>;

// What a stream handle reports, set by the test.
struct HandleScript {
    // The test sets these between calls to serve; each getter returns the value current when the
    // server polls it, and closes counts close calls so a test can see whether the server dropped
    // the handle.
    std::atomic<int32_t> lastError{0};
    std::atomic<uint32_t> updateTime{0};
    std::string data;
    std::atomic<int> closes{0};
};

// A real handle (its receive thread finds no PeerCast server and waits) whose
// polled state comes from a script.
class ScriptedHandle : public Tovix {
public:
    // The base constructor opens a real handle for the URL; only the polled state below is
    // scripted.
    ScriptedHandle(std::shared_ptr<HandleScript> script, const std::string& url)
        : Tovix(url), script_(std::move(script)) {}
    int32_t getLastError() override { return script_->lastError; }
    uint32_t getUpdateTime() override { return script_->updateTime; }
    std::string getData() override { return script_->data; }
    // Counts the call, then closes the real handle as well.
    void close() override {
        ++script_->closes;
        Tovix::close();
    }

private:
    std::shared_ptr<HandleScript> script_;
};

class IndexServiceTest : public ::testing::Test {
protected:
    // Frozen clock start in seconds; every expected fetchTime is an offset from it.
    static constexpr uint32_t kStart = 1700000000;

    // The PeerCast address points at a port nothing listens on, so a real handle's receive thread
    // finds no server; the frozen clock keeps cache age under the test's control.
    void SetUp() override {
        resetGlobal();
        global.peercastAddress = "127.0.0.1:" + std::to_string(fake::unusedPort());
        testing_seams::freezeClock(kStart);
    }
    void TearDown() override {
        resetGlobal();
        testing_seams::unfreezeClock();
    }
    // Runs before and after each test, so no record, copy or quit flag set by one test carries
    // into the next.
    static void resetGlobal() {
        std::lock_guard<std::mutex> guard(global.lock);
        global.indexCache.clear();
        global.lastIndexSweepTime = 0;
        global.indexCopies.setBudget(0);  // drops every copy
        // Restores the normal budget so later downloads are kept again.
        global.indexCopies.setBudget(kIndexCopiesBudget);
        // A refused stream handle sets quit, so it is cleared here.
        global.quit = false;
    }

    struct Served {
        bool handled;
        std::string reply;
        Lines lines;
    };
    // Calls serveIndex as ServerThread::run would for an absolute request.
    Served serve(const std::string& path, const std::string& host = "127.0.0.1") {
        // A fresh ServerThread for each call, with an unconnected socket; its reply goes only to
        // the MemoryStream.
        RelayBuffer buffer(kRelayBufferSize);
        ServerThread thread(std::make_unique<Socket>(), buffer);
        MemoryStream client;
        // Console output is captured so each test can compare exactly the lines serveIndex
        // printed.
        testing::internal::CaptureStdout();
        bool handled = false;
        try {
            handled = thread.serveIndex(client, host, yp.port(), path);
        } catch (...) {
            lastLines = linesOf(testing::internal::GetCapturedStdout());
            EXPECT_EQ(client.output(), "");
            throw;
        }
        lastLines = linesOf(testing::internal::GetCapturedStdout());
        return {handled, client.output(), lastLines};
    }
    // at throws when no record exists for the absolute URL, so this is called only after a serve
    // that made one.
    IndexCache& record(const std::string& path = "/index.txt") { return *global.indexCache.at(yp.url(path)); }
    // The downloaded copy kept for the index, or "<none>".
    std::string copyOf(const std::string& path = "/index.txt") {
        // peek yields an empty Copy when the index has no kept download.
        IndexCopies::Copy copy = global.indexCopies.peek(yp.url(path));
        return copy ? *copy : "<none>";
    }

    const std::string list = std::string(kOtherLine) + "second<>list\n";
    // Built from list, which is declared above it; members are initialised in declaration order.
    fake::FakeYp yp{list};
    Lines lastLines;
};

// Freshness trace: fetchTime is kStart; at kStart+599 the copy is 599 s old and served without a
// request; at kStart+600 it is 600 s old, so the YP is asked again and fetchTime becomes
// kStart+600.
TEST_F(IndexServiceTest, DownloadsThenServesTheCacheFor600Seconds) {
    Served first = serve("/index.txt");
    EXPECT_TRUE(first.handled);
    EXPECT_EQ(first.lines, Lines{"Returned YP data."});
    EXPECT_EQ(first.reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(list.size()) + "\r\n\r\n" + list);
    EXPECT_EQ(copyOf(), list);
    EXPECT_EQ(record().fetchTime, kStart);

    testing_seams::advanceClock(599);
    yp.setContent("new list\n");
    Served cached = serve("/index.txt");
    EXPECT_EQ(cached.lines, Lines{"Returned YP cache."});
    EXPECT_EQ(bodyOf(cached.reply), list);
    EXPECT_EQ(yp.requestCount(), 1);

    testing_seams::advanceClock(1);
    Served renewed = serve("/index.txt");
    EXPECT_EQ(renewed.lines, Lines{"Returned YP data."});
    EXPECT_EQ(bodyOf(renewed.reply), "new list\n");
    EXPECT_EQ(record().fetchTime, kStart + 600);

    // A clock set back below fetchTime makes the copy stale.
    testing_seams::freezeClock(kStart);
    // The clock is now 600 below fetchTime, so the copy counts as stale and a third request goes
    // out.
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    EXPECT_EQ(yp.requestCount(), 3);
}

// With the clock at 100, a record with fetchTime 0 would look only 100 s old; the first serve
// still downloads, and only the second, against fetchTime 100, is a cache hit.
TEST_F(IndexServiceTest, RecordNeverFilledIsNeverServedFromTheCache) {
    // A clock within 600 s of 1970 (a machine without a clock battery) must not
    // pass an empty record off as a fresh copy.
    testing_seams::freezeClock(100);
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP cache."});
    EXPECT_EQ(yp.requestCount(), 1);
}

// Failures leave fetchTime as it was, so each request asks the YP again: two failures with no copy
// give an empty 200 body, then one success, then two failures that serve the kept list, 2 + 1 + 2
// = 5 requests.
TEST_F(IndexServiceTest, FailedDownloadServesTheLastGoodCopyAndAsksAgainNextTime) {
    yp.setMode(Mode::kNotFound);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Served failed = serve("/index.txt");
        EXPECT_EQ(failed.lines, Lines{"index.txt get failure."});
        EXPECT_EQ(failed.reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(yp.requestCount(), attempt);
        EXPECT_EQ(record().fetchTime, 0u);
    }

    yp.setMode(Mode::kPlain);
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    // The copy is now 600 s old, so the next requests download again.
    testing_seams::advanceClock(600);
    yp.setMode(Mode::kNotFound);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Served failed = serve("/index.txt");
        EXPECT_EQ(failed.lines, Lines{"index.txt get failure."});
        EXPECT_EQ(bodyOf(failed.reply), list);
        EXPECT_EQ(record().fetchTime, kStart);
    }
    EXPECT_EQ(yp.requestCount(), 5);
}

// Each case first makes the copy stale by advancing 600 s, so a download is tried in every mode;
// modes that print the failure line serve the kept list, while an overlong line or a head cut
// short throw before any console line or reply, and in every case the copy and fetchTime stay as
// the first download left them.
TEST_F(IndexServiceTest, BrokenYpAnswersNeverSpoilTheCache) {
    ASSERT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    enum Outcome { kFailureLine, kHeadLineError, kConnectionError };
    struct Case {
        Mode mode;
        Outcome outcome;
    } cases[] = {
        {Mode::kNotFound, kFailureLine},
        {Mode::kMalformedStatus, kFailureLine},
        {Mode::kHeaderWithoutColon, kFailureLine},
        {Mode::kBadGzipHeader, kFailureLine},
        {Mode::kTruncatedDeflate, kFailureLine},
        {Mode::kGzipBomb, kFailureLine},
        {Mode::kLongLine, kHeadLineError},
        {Mode::kPartialHead, kConnectionError},
    };
    for (const auto& c : cases) {
        // The mode's number names the failing case in the test output.
        SCOPED_TRACE(static_cast<int>(c.mode));
        testing_seams::advanceClock(600);
        yp.setMode(c.mode);
        switch (c.outcome) {
            case kFailureLine: {
                Served served = serve("/index.txt");
                EXPECT_EQ(served.lines, Lines{"index.txt get failure."});
                EXPECT_EQ(bodyOf(served.reply), list);
                break;
            }
            case kHeadLineError:
                EXPECT_THROW(serve("/index.txt"), StreamException);
                EXPECT_EQ(lastLines, Lines{});
                break;
            case kConnectionError:
                EXPECT_THROW(serve("/index.txt"), SocketException);
                EXPECT_EQ(lastLines, Lines{});
                break;
        }
        EXPECT_EQ(copyOf(), list);
        EXPECT_EQ(record().fetchTime, kStart);
    }
}

// The gzip body is inflated both before it is served and before it is kept.
TEST_F(IndexServiceTest, GzipListComesBackInflated) {
    yp.setMode(Mode::kGzipWithName);
    EXPECT_EQ(bodyOf(serve("/index.txt").reply), list);
    EXPECT_EQ(copyOf(), list);
}

// Matching of index.txt is case-sensitive: /Index.txt is not handled and makes no record. Every
// other path containing index.txt gets its own record and request, since the key is the absolute
// URL with host and port, and the line sent to the YP carries the path as given, query included,
// over HTTP/1.0.
TEST_F(IndexServiceTest, EveryPathWithIndexTxtHasARecordOfItsOwn) {
    Served relayed = serve("/Index.txt");
    EXPECT_FALSE(relayed.handled);
    EXPECT_EQ(relayed.reply, "");
    EXPECT_EQ(relayed.lines, Lines{});
    EXPECT_TRUE(global.indexCache.empty());

    const std::vector<std::string> paths = {"/index.txt", "/dir/index.txt", "/index.txt.gz", "/index.txt?x"};
    for (const auto& path : paths) {
        Served served = serve(path);
        EXPECT_TRUE(served.handled) << path;
        EXPECT_EQ(served.lines, Lines{"Returned YP data."}) << path;
        EXPECT_EQ(copyOf(path), list) << path;
    }
    // The same list under the host's name is another key.
    EXPECT_EQ(serve("/index.txt", "localhost").lines, Lines{"Returned YP data."});
    EXPECT_EQ(global.indexCache.count("http://localhost:" + std::to_string(yp.port()) + "/index.txt"), 1u);
    EXPECT_EQ(global.indexCache.size(), paths.size() + 1);
    ASSERT_EQ(yp.requests().size(), paths.size() + 1);
    for (size_t i = 0; i < paths.size(); ++i) {
        // Compares only the request line, up to the first CRLF.
        EXPECT_EQ(yp.requests()[i].substr(0, yp.requests()[i].find("\r\n")), "GET " + paths[i] + " HTTP/1.0");
    }
}

// The handle points at global.peercastAddress with /stream/<id>?tip=<tip>, and keeps the tip's
// host and port as separate fields.
TEST_F(IndexServiceTest, ListNamingTheRawChannelOpensOneStreamHandle) {
    yp.setContent(listWithRawChannel(kChannelId, "192.0.2.7:7145"));
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    Tovix* handle = record().handle.get();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->host + ":" + std::to_string(handle->port), global.peercastAddress);
    EXPECT_EQ(handle->path, std::string("/stream/") + kChannelId + "?tip=192.0.2.7:7145");
    EXPECT_EQ(handle->tipHost, "192.0.2.7");
    EXPECT_EQ(handle->tipPort, 7145);

    // Without data from the handle the YP's copy is served; the handle stays.
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP cache."});
    // On a cache hit the same handle object is kept, not reopened.
    EXPECT_EQ(record().handle.get(), handle);
    EXPECT_FALSE(global.quit);
}

// An id of non-hex text makes the handle fail to start: the list is still served, the error line
// follows the data line, quit is set, and the record holds no handle.
TEST_F(IndexServiceTest, RefusedStreamHandleStopsTheProgramButServesTheList) {
    const std::string rawList = listWithRawChannel("not-hex", "192.0.2.7:7145");
    yp.setContent(rawList);
    Served served = serve("/index.txt");
    EXPECT_EQ(served.lines, (Lines{"Returned YP data.", "Tovix initialize error."}));
    EXPECT_EQ(bodyOf(served.reply), rawList);
    EXPECT_TRUE(global.quit);
    EXPECT_EQ(record().handle, nullptr);
}

// Port 70000 does not fit in 16 bits, so ConvOverflowError is thrown only after the list was
// stored and fetchTime set.
TEST_F(IndexServiceTest, TipPortOverflowEscapesAfterTheListIsCached) {
    const std::string rawList = listWithRawChannel(kChannelId, "192.0.2.7:70000");
    yp.setContent(rawList);
    EXPECT_THROW(serve("/index.txt"), ConvOverflowError);
    EXPECT_EQ(lastLines, Lines{"Returned YP data."});
    EXPECT_EQ(copyOf(), rawList);
    EXPECT_EQ(record().fetchTime, kStart);
    EXPECT_EQ(record().handle, nullptr);
    // The lookup is kept with the list, its failure included: a cache hit fails alike.
    EXPECT_THROW(serve("/index.txt"), ConvOverflowError);
    // The cache line is printed before the lookup fails again, and no second YP request is made.
    EXPECT_EQ(lastLines, Lines{"Returned YP cache."});
    EXPECT_EQ(yp.requestCount(), 1);
}

// Trace, clock +600 per step: at kStart the copy is fresh and an update time of 0 gives the cache;
// 1000, then 1000 again, are not older than the 1000 served, so stream data wins; 999 is older and
// at kStart+1800 the copy is stale, so the YP is asked a second time and fetchTime becomes
// kStart+1800; 2000 wins again.
TEST_F(IndexServiceTest, StreamDataWinsWhileItIsNotOlderThanWhatWasServed) {
    ASSERT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    auto script = std::make_shared<HandleScript>();
    script->data = "stream list\n";
    record().handle = std::make_unique<ScriptedHandle>(
        script, "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");

    struct Step {
        uint32_t updateTime;
        const char* line;
        // A null body stands for the YP's list.
        const char* body;
    } steps[] = {
        {0, "Returned YP cache.", nullptr},
        {1000, "Returned Tovix data.", "stream list\n"},
        {1000, "Returned Tovix data.", "stream list\n"},
        {999, "Returned YP data.", nullptr},
        {2000, "Returned Tovix data.", "stream list\n"},
    };
    for (const auto& step : steps) {
        script->updateTime = step.updateTime;
        Served served = serve("/index.txt");
        EXPECT_EQ(served.lines, Lines{step.line}) << step.updateTime;
        EXPECT_EQ(bodyOf(served.reply), step.body ? step.body : list) << step.updateTime;
        testing_seams::advanceClock(600);
    }
    EXPECT_EQ(record().updateTime, 2000u);
    EXPECT_EQ(record().fetchTime, kStart + 3 * 600);
    EXPECT_EQ(yp.requestCount(), 2);
    // The handle is only polled, never closed, in any step.
    EXPECT_EQ(script->closes, 0);
}

// A handle reporting an error is closed once and a new one opened within the same request while
// the fresh copy is served; the new path takes its tip from the cached list, which has no port, so
// 7144 appears there instead of the old handle's 7145.
TEST_F(IndexServiceTest, FailedStreamHandleIsReplacedInTheSameRequest) {
    yp.setContent(listWithRawChannel(kChannelId, "192.0.2.7"));
    ASSERT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    auto script = std::make_shared<HandleScript>();
    script->updateTime = 5000;
    script->lastError = -1;
    record().handle = std::make_unique<ScriptedHandle>(
        script, "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");

    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP cache."});
    EXPECT_EQ(script->closes, 1);
    ASSERT_NE(record().handle, nullptr);
    EXPECT_EQ(record().handle->path, std::string("/stream/") + kChannelId + "?tip=192.0.2.7:7144");
}

// lastSource and lastAnswerTime change on every answer, failures included. Trace: +10 fresh copy,
// cache; +30 handle at 1000, stream data; +630 stale and not found, failure; +660 copy still from
// kStart, download; +1260 copy 600 s old, head cut short, which throws yet is still recorded as a
// failure at that time.
TEST_F(IndexServiceTest, RecordsTheSourceAndTimeOfEveryAnswer) {
    auto script = std::make_shared<HandleScript>();
    script->data = "stream list\n";
    struct Step {
        uint32_t advance;
        Mode mode;
        uint32_t streamUpdateTime;
        IndexSource source;
    } steps[] = {
        {0, Mode::kPlain, 0, IndexSource::kYpData},
        {10, Mode::kPlain, 0, IndexSource::kYpCache},
        {20, Mode::kPlain, 1000, IndexSource::kTovixData},
        {600, Mode::kNotFound, 0, IndexSource::kFailure},
        {30, Mode::kPlain, 0, IndexSource::kYpData},
        // No reply at all: the YP broke off inside its head.
        {600, Mode::kPartialHead, 0, IndexSource::kFailure},
    };
    // Mirrors the frozen clock so lastAnswerTime can be compared with it.
    uint32_t now = kStart;
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.source));
        testing_seams::advanceClock(step.advance);
        now += step.advance;
        yp.setMode(step.mode);
        script->updateTime = step.streamUpdateTime;
        if (step.mode == Mode::kPartialHead) {
            EXPECT_THROW(serve("/index.txt"), SocketException);
        } else {
            serve("/index.txt");
        }
        EXPECT_EQ(record().lastSource, step.source);
        EXPECT_EQ(record().lastAnswerTime, now);
        // The plain list names no raw channel, so the scripted handle is installed once the record
        // exists, and again whenever the record has none.
        if (!record().handle) {
            record().handle = std::make_unique<ScriptedHandle>(
                script, "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");
        }
    }
}

// The running binary against the fake YP.
TEST(IndexServiceProcessTest, RunningProxyServesCachesAndRelays) {
    // Against the binary: an absolute URL is served by download, the prefixed /URL form from the
    // cache of the same record, and a YP answering 404 gives an empty body with the failure line.
    const std::string list = "ch<>id<>tip\n";
    fake::FakeYp yp(list);
    fake::FakeYp missing(std::string(), Mode::kNotFound);
    uint16_t port = 0;
    // The PeerCast address is an unused port; port receives the port the proxy listens on.
    auto proxy = fake::ProxyProcess::startProxy("127.0.0.1:" + std::to_string(fake::unusedPort()), &port);
    auto get = [port](const std::string& target) {
        return fake::exchange(port, "GET " + target + " HTTP/1.0\r\nHost: yp\r\n\r\n");
    };

    EXPECT_EQ(bodyOf(get(yp.url())), list);
    EXPECT_GE(proxy->waitForLine("Returned YP data."), 0);
    EXPECT_EQ(bodyOf(get("/" + yp.url())), list);
    EXPECT_GE(proxy->waitForLine("Returned YP cache."), 0);
    EXPECT_EQ(yp.requestCount(), 1);
    EXPECT_EQ(bodyOf(get(missing.url())), "");
    EXPECT_GE(proxy->waitForLine("index.txt get failure."), 0);

    // /Index.txt is not an index path, so the proxy relays it as is: a second YP request whose
    // line keeps the capital I.
    EXPECT_EQ(bodyOf(get(yp.url("/Index.txt"))), list);
    ASSERT_EQ(yp.requestCount(), 2);
    EXPECT_EQ(yp.requests()[1].substr(0, 25), "GET /Index.txt HTTP/1.0\r\n");

    get("/?quit");
    // The /?quit request ends the process with exit code 0.
    EXPECT_EQ(proxy->waitForExit(), 0);
}

}  // namespace
