/*
 * Tests for how the proxy answers index.txt requests: each request calls ServerThread::serveIndex
 * directly, against fake YP servers on local ports, with the wall clock frozen and moved by hand.
 * Each test checks three things: the bytes sent to the client, the lines the proxy prints to
 * stdout, and the state left in `global`. That state is the per-URL IndexCache record (fetch time,
 * users, source, stream handle) and the copies kept within `global.indexCopies`' budget. GatedYp
 * holds a download open for as long as a test wants. ScriptedHandle lets a test set what a stream
 * handle reports. The fixture resets the shared global state before and after every test. The last
 * test runs the built binary instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/inflate.h"
#include "platform/stream.h"
#include "proxy/global.h"
#include "proxy/own_pages/status_page.h"
#include "proxy/serving/server_thread.h"
#include "support/fake_server.h"
#include "support/fake_yp.h"
#include "support/proxy_process.h"
#include "tovix/tovix.h"

namespace {

using Mode = fake::FakeYp::Mode;

// A 32-character hexadecimal id, which the proxy accepts when it opens a stream handle; "not-hex"
// in the refusal test is the rejected counterpart.
const char* kChannelId = "0123456789abcdef0123456789ABCDEF";
// A list line that is not the raw channel, put first so the raw channel is found on a later line
// rather than the first.
const char* kOtherLine = "news<>FFFF<>198.51.100.1:7144<><>talk<><><><><>FLV<><><><><><><><><>\n";

// A channel list that names the raw data channel on its second line.
std::string listWithRawChannel(const std::string& channelId, const std::string& tip) {
    return std::string(kOtherLine) + "index.txt<>" + channelId + "<>" + tip +
           "<><><>list<>-1<>-1<>0<>RAW<><><><><><>0:01<><><>0\n";
}

// Everything after the first blank line. An empty reply, as for a path that is not served, gives
// an empty body rather than an error.
std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Splits on '\n' without keeping it; a final newline adds no empty element, and empty text gives
// no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using Lines = std::vector<std::string>;

// serveIndex for an absolute request on a connection of its own, as a worker
// calls it; the bytes sent to the client.
std::string serveOnce(const std::string& host, uint16_t port, const std::string& path, bool* handled = nullptr) {
    // A fresh buffer and thread with an unconnected socket; the reply goes to an in-memory stream,
    // so no real client is needed.
    RelayBuffer buffer(kRelayBufferSize);
    ServerThread thread(std::make_unique<Socket>(), buffer);
    MemoryStream client;
    // When serveIndex throws, the test also requires that nothing was written to the client, so an
    // escaping error never leaves a half reply behind.
    try {
        bool served = thread.serveIndex(client, host, port, path);
        if (handled) *handled = served;
    } catch (...) {
        EXPECT_EQ(client.output(), "");
        throw;
    }
    return client.output();
}

// A YP that reads each request and answers with `answer`, of which it sends
// only the first `sentBeforeGate` bytes until the test opens its gate: a
// download that hangs for as long as the test wants.
class GatedYp {
public:
    // `server_` is built last, after the members its handler reads, and starts taking connections
    // at once.
    explicit GatedYp(std::string answer, size_t sentBeforeGate = 0)
        : answer_(std::move(answer)),
          sentBeforeGate_(sentBeforeGate),
          server_([this](fake::Connection& connection) { serve(connection); }) {}
    // Opens the gate first so that handlers waiting in serve() send the rest of their answer and
    // return before the server is stopped.
    ~GatedYp() {
        open();
        server_.stop();
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once `count` requests have reached the gate; false after 10 seconds without them.
    bool waitForRequests(int count) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, std::chrono::seconds(10), [&] { return requests_ >= count; });
    }
    int requestCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/index.txt"; }
    uint16_t port() const { return server_.port(); }

private:
    // A request whose head never arrives is not counted. The part before the gate is sent before
    // the count is raised, so a test woken by waitForRequests knows the client already has those
    // bytes.
    void serve(fake::Connection& connection) {
        if (!connection.readUntil("\r\n\r\n")) return;
        if (sentBeforeGate_ > 0 && !connection.send(answer_.substr(0, sentBeforeGate_))) return;
        std::unique_lock<std::mutex> held(mutex_);
        ++requests_;
        changed_.notify_all();
        // Waits at most 30 seconds, then sends the rest even if the gate was never opened; the
        // lock is released first so other connections can reach the gate.
        changed_.wait_for(held, std::chrono::seconds(30), [&] { return open_; });
        held.unlock();
        connection.send(answer_.substr(sentBeforeGate_));
    }

    std::string answer_;
    size_t sentBeforeGate_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int requests_ = 0;
    bool open_ = false;
    fake::Server server_;  // last: its handler uses the members above
};

// Waits for `future` a few seconds; false when it is not ready by then.
template <typename T>
bool readySoon(std::future<T>& future) {
    // Five seconds: long enough for work that does not wait on a gate, short enough to show one
    // that is stuck.
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// What a stream handle reports, set by the test.
struct HandleScript {
    // The numeric fields are atomic because the test changes them while request threads poll the
    // handle; `data` is a plain string and is set before the handle is polled.
    std::atomic<int32_t> lastError{0};
    std::atomic<uint32_t> updateTime{0};
    std::string data;
    std::atomic<int> closes{0};
};

// A real handle (its receive thread finds no PeerCast server and waits) whose
// polled state comes from a script.
class ScriptedHandle : public Tovix {
public:
    // Builds a real Tovix from `url`, so its host, port and path are parsed as for any handle;
    // only the polled values come from the script.
    ScriptedHandle(std::shared_ptr<HandleScript> script, const std::string& url)
        : Tovix(url), script_(std::move(script)) {}
    int32_t getLastError() override { return script_->lastError; }
    uint32_t getUpdateTime() override { return script_->updateTime; }
    std::string getData() override { return script_->data; }
    // Counts each close, then closes the real handle as well.
    void close() override {
        ++script_->closes;
        Tovix::close();
    }

private:
    std::shared_ptr<HandleScript> script_;
};

class IndexServiceTest : public ::testing::Test {
protected:
    static constexpr uint32_t kStart = 1700000000;

    // PeerCast's address points at an unused port, so real handles opened by the tests find no
    // server; the clock starts frozen at kStart.
    void SetUp() override {
        resetGlobal();
        global.peercastAddress = "127.0.0.1:" + std::to_string(fake::unusedPort());
        testing_seams::freezeClock(kStart);
    }
    void TearDown() override {
        resetGlobal();
        testing_seams::unfreezeClock();
    }
    // Runs under global.lock. A budget of zero drops every kept copy before the normal budget
    // returns, and `quit` is cleared because a refused handle sets it.
    static void resetGlobal() {
        std::lock_guard<std::mutex> guard(global.lock);
        global.indexCache.clear();
        global.lastIndexSweepTime = 0;
        global.indexCopies.setBudget(0);  // drops every copy
        global.indexCopies.setBudget(kIndexCopiesBudget);
        global.quit = false;
    }

    struct Served {
        bool handled;
        std::string reply;
        Lines lines;
    };
    // Calls serveIndex as ServerThread::run would for an absolute request.
    Served serve(const std::string& path, const std::string& host = "127.0.0.1") {
        testing::internal::CaptureStdout();
        bool handled = false;
        std::string reply;
        try {
            reply = serveOnce(host, yp.port(), path, &handled);
        } catch (...) {
            lastLines = linesOf(testing::internal::GetCapturedStdout());
            throw;
        }
        lastLines = linesOf(testing::internal::GetCapturedStdout());
        return {handled, reply, lastLines};
    }
    // `at` throws when there is no record, so tests that expect a record to be gone use `count`
    // instead.
    IndexCache& record(const std::string& path = "/index.txt") { return *global.indexCache.at(yp.url(path)); }
    // The downloaded copy kept for the index, or "<none>".
    std::string copyOf(const std::string& path = "/index.txt") {
        IndexCopies::Copy copy = global.indexCopies.peek(yp.url(path));
        return copy ? *copy : "<none>";
    }

    // Declared before `yp` so it is already built when `yp` is constructed from it.
    const std::string list = std::string(kOtherLine) + "second<>list\n";
    fake::FakeYp yp{list};
    Lines lastLines;
};

// The copy is fresh while less than 600 seconds have passed since fetchTime. At +599 the cache
// answers, at +600 the YP is asked again, and fetchTime becomes kStart + 600.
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
    // With the clock back at kStart, now is below fetchTime (kStart + 600), so the copy counts as
    // stale and a third request goes out.
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    EXPECT_EQ(yp.requestCount(), 3);
}

// The first request still downloads and fills the record; only the second, 100 seconds after
// fetchTime 100, comes from the cache.
TEST_F(IndexServiceTest, RecordNeverFilledIsNeverServedFromTheCache) {
    // A clock within 600 s of 1970 (a machine without a clock battery) must not
    // pass an empty record off as a fresh copy.
    testing_seams::freezeClock(100);
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP cache."});
    EXPECT_EQ(yp.requestCount(), 1);
}

// Each failure asks the YP again: two failures with an empty body, one success, then two failures
// after 600 seconds that serve the last good copy. That makes 2 + 1 + 2 = 5 requests, and
// fetchTime stays at the successful download.
TEST_F(IndexServiceTest, FailedDownloadServesTheLastGoodCopyAndAsksAgainNextTime) {
    yp.setMode(Mode::kNotFound);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Served failed = serve("/index.txt");
        EXPECT_EQ(failed.lines, Lines{"index.txt get failure."});
        EXPECT_EQ(failed.reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(yp.requestCount(), attempt);
        // Nothing is kept of an index that has never been downloaded.
        EXPECT_EQ(global.indexCache.count(yp.url("/index.txt")), 0u);
    }

    yp.setMode(Mode::kPlain);
    EXPECT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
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

// Each round moves the clock 600 seconds so the copy is stale and a download is tried. A broken
// answer either prints the failure line and serves the old copy, or throws before anything is
// printed or sent. In every case the kept copy and fetchTime stay as the first download left them.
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
        // Labels failures with the mode's number.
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

// A gzip body whose header carries a file name is inflated; the client and the kept copy both get
// the plain list.
TEST_F(IndexServiceTest, GzipListComesBackInflated) {
    yp.setMode(Mode::kGzipWithName);
    EXPECT_EQ(bodyOf(serve("/index.txt").reply), list);
    EXPECT_EQ(copyOf(), list);
}

// Only the lowercase "index.txt" inside the path is served from here. "/Index.txt" is left to the
// relay, with no reply, no line and no record.
TEST_F(IndexServiceTest, EveryPathWithIndexTxtHasARecordOfItsOwn) {
    Served relayed = serve("/Index.txt");
    EXPECT_FALSE(relayed.handled);
    EXPECT_EQ(relayed.reply, "");
    EXPECT_EQ(relayed.lines, Lines{});
    EXPECT_TRUE(global.indexCache.empty());

    const std::vector<std::string> paths = {"/index.txt", "/dir/index.txt", "/index.txt.gz", "/index.txt?x"};
    // Directory, suffix and query variants are each served and kept under a key of their own.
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
        // The path is passed to the YP unchanged, whatever it contains around "index.txt".
        EXPECT_EQ(yp.requests()[i].substr(0, yp.requests()[i].find("\r\n")), "GET " + paths[i] + " HTTP/1.0");
    }
}

// Reading the list opens one handle toward PeerCast's address, for /stream/<id>, with the tip from
// the list split into host and port.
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
    EXPECT_EQ(record().handle.get(), handle);
    EXPECT_FALSE(global.quit);
}

// The list is served and cached, but the refused handle prints its own line, sets global.quit and
// leaves the record without a handle.
TEST_F(IndexServiceTest, RefusedStreamHandleStopsTheProgramButServesTheList) {
    const std::string rawList = listWithRawChannel("not-hex", "192.0.2.7:7145");
    yp.setContent(rawList);
    Served served = serve("/index.txt");
    EXPECT_EQ(served.lines, (Lines{"Returned YP data.", "Tovix initialize error."}));
    EXPECT_EQ(bodyOf(served.reply), rawList);
    EXPECT_TRUE(global.quit);
    EXPECT_EQ(record().handle, nullptr);
}

// Port 70000 does not fit a 16-bit port, so ConvOverflowError escapes. This happens after the
// copy, fetchTime and the "data" line, and the client gets nothing.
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
    EXPECT_EQ(lastLines, Lines{"Returned YP cache."});
    EXPECT_EQ(yp.requestCount(), 1);
}

// After each step the clock moves 600 seconds. Step 1 (update time 0, at kStart) gets the fresh
// cache. 1000 beats the record's 0; an equal 1000 still wins. 999 is older than what was served,
// so the now stale YP copy is downloaded again at kStart + 1800. 2000 wins once more. That leaves
// updateTime 2000, two YP requests and no close.
TEST_F(IndexServiceTest, StreamDataWinsWhileItIsNotOlderThanWhatWasServed) {
    ASSERT_EQ(serve("/index.txt").lines, Lines{"Returned YP data."});
    auto script = std::make_shared<HandleScript>();
    script->data = "stream list\n";
    record().handle = std::make_unique<ScriptedHandle>(
        script, "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");

    struct Step {
        uint32_t updateTime;
        const char* line;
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
    EXPECT_EQ(script->closes, 0);
}

// The list's tip has no port, so the replacement handle gets tip port 7144. The failed handle is
// closed once, its data is not used, and the fresh YP copy is served.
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

// Every answer sets lastSource and lastAnswerTime, failures included, and so does one that throws
// on a head broken off. `now` follows the frozen clock. A scripted handle is put in after the
// first answer, and its update time picks the Tovix answer in the third step.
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
        if (!record().handle) {
            record().handle = std::make_unique<ScriptedHandle>(
                script, "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");
        }
    }
}

// Waits until `count` requests hold the record of `url`.
bool waitForUsers(const std::string& url, uint32_t count) {
    // Checks the record under global.lock every 10 ms, for at most 1000 tries, about ten seconds.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(global.lock);
            auto record = global.indexCache.find(url);
            if (record != global.indexCache.end() && record->second->users >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Six concurrent requests for one URL: one downloads while the others wait on the record until all
// six are its users, and only then is the gate opened. A good answer gives one "data" line and
// five "cache" lines; a bad one gives six failure lines and empty bodies. Either way the YP is
// asked once.
TEST_F(IndexServiceTest, RequestsDuringADownloadWaitForItAndShareItsResult) {
    constexpr int kRequests = 6;
    struct Case {
        std::string answer;
        Lines lines;
        std::string body;
    };
    Lines shared = {"Returned YP data."};
    shared.insert(shared.end(), kRequests - 1, "Returned YP cache.");
    const Case cases[] = {
        {fake::FakeYp::answerFor(Mode::kPlain, list), shared, list},
        {fake::FakeYp::answerFor(Mode::kNotFound, list), Lines(kRequests, "index.txt get failure."), ""},
    };
    for (const Case& c : cases) {
        // The first case leaves a fresh record and copy, which would answer the second case from
        // the cache.
        resetGlobal();
        GatedYp gated(c.answer);
        testing::internal::CaptureStdout();
        std::vector<std::future<std::string>> replies;
        for (int i = 0; i < kRequests; ++i) {
            // The futures are all read before `gated` goes out of scope, so no request outlives
            // the server it captures by reference.
            replies.push_back(std::async(std::launch::async, [&] { return serveOnce("127.0.0.1", gated.port(), "/index.txt"); }));
        }
        EXPECT_TRUE(gated.waitForRequests(1));
        EXPECT_TRUE(waitForUsers(gated.url(), kRequests));
        gated.open();
        for (auto& reply : replies) {
            std::string answer = reply.get();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            EXPECT_EQ(bodyOf(answer), c.body);
        }
        EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()), c.lines);
        EXPECT_EQ(gated.requestCount(), 1);
    }
}

// While one download hangs, a second request for the same URL waits on it. Another index and the
// status page must still answer at once, and the sweep due after 1200 seconds must keep the
// hanging record because it is in use. Lines come in finishing order: the other index, the
// waiter's failure, then the downloader.
TEST_F(IndexServiceTest, ADownloadThatHangsHoldsUpOnlyTheRequestsForItsOwnIndex) {
    GatedYp hanging(fake::FakeYp::answerFor(Mode::kPlain, "late list\n"));
    auto serveHanging = [&] { return serveOnce("127.0.0.1", hanging.port(), "/index.txt"); };
    testing::internal::CaptureStdout();
    auto downloader = std::async(std::launch::async, serveHanging);
    EXPECT_TRUE(hanging.waitForRequests(1));
    auto waiter = std::async(std::launch::async, serveHanging);
    EXPECT_TRUE(waitForUsers(hanging.url(), 2));

    // Another index, asked when a sweep is due that must keep the record in
    // use although it has not been asked for since; then the status page.
    testing_seams::advanceClock(2 * 600);
    auto other = std::async(std::launch::async, [&] { return serveOnce("127.0.0.1", yp.port(), "/index.txt"); });
    bool otherReady = readySoon(other);
    EXPECT_TRUE(otherReady);
    auto page = std::async(std::launch::async, statusPageText);
    bool pageReady = readySoon(page);
    EXPECT_TRUE(pageReady);

    // The waiter gives up once it has waited a minute, the download still hanging.
    testing_seams::advanceMonotonicClock(60 * 1000);
    bool waiterReady = readySoon(waiter);
    EXPECT_TRUE(waiterReady);

    hanging.open();
    EXPECT_EQ(bodyOf(downloader.get()), "late list\n");
    EXPECT_EQ(bodyOf(waiter.get()), "");
    EXPECT_EQ(bodyOf(other.get()), list);
    std::string pageText = page.get();
    EXPECT_NE(pageText.find("\nindex " + hanging.url() + "\n"), std::string::npos) << pageText;
    EXPECT_NE(pageText.find("\nindex " + yp.url() + "\n"), std::string::npos) << pageText;
    EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()),
              (Lines{"Returned YP data.", "index.txt get failure.", "Returned YP data."}));
    EXPECT_EQ(hanging.requestCount(), 1);
    EXPECT_EQ(global.indexCache.count(hanging.url()), 1u);
    EXPECT_EQ(*global.indexCopies.peek(hanging.url()), "late list\n");
}

// The YP sends `size` bytes in 1 MiB pieces with no length and then closes. A list over
// kMaxInflatedSize fails, and the 100-byte copy from the first step is served and kept. At the cap
// exactly, the list is served and replaces it. One copy stays at every step.
TEST_F(IndexServiceTest, AListPastTheCapFailsAndNothingOfItIsKept) {
    // A YP that sends a list of `size` bytes in pieces and closes.
    std::atomic<size_t> size{0};
    std::atomic<size_t> sent{0};
    std::atomic<int> answered{0};
    fake::Server sizedYp([&](fake::Connection& connection) {
        if (connection.readUntil("\r\n\r\n") && connection.send("HTTP/1.0 200 OK\r\n\r\n")) {
            const std::string piece(1 << 20, 'y');
            for (size_t left = size; left > 0 && connection.send(piece.substr(0, std::min(left, piece.size())));) {
                sent += std::min(left, piece.size());
                left -= std::min(left, piece.size());
            }
        }
        ++answered;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(sizedYp.port()) + "/index.txt";
    struct Step {
        size_t listSize;
        Lines lines;
        size_t servedSize;  // the reply's body
        size_t keptSize;    // the copy kept afterwards
    } steps[] = {
        {100, {"Returned YP data."}, 100, 100},
        {kMaxInflatedSize + 1, {"index.txt get failure."}, 100, 100},
        // One that would send four times the cap is left just past it.
        {4 * kMaxInflatedSize, {"index.txt get failure."}, 100, 100},
        {kMaxInflatedSize, {"Returned YP data."}, kMaxInflatedSize, kMaxInflatedSize},
    };
    int requests = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.listSize);
        size = step.listSize;
        sent = 0;
        testing::internal::CaptureStdout();
        std::string reply = serveOnce("127.0.0.1", sizedYp.port(), "/index.txt");
        EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()), step.lines);
        EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, step.servedSize);
        ASSERT_NE(global.indexCopies.peek(url), nullptr);
        EXPECT_EQ(global.indexCopies.peek(url)->size(), step.keptSize);
        EXPECT_EQ(global.indexCopies.totals().count, 1u);
        ++requests;
        // Waits for the handler to finish before `sent` is checked, so the count covers every
        // piece it managed to send.
        for (int wait = 0; wait < 1000 && answered < requests; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // `sent` may not go past the smaller of the list's size and the cap plus 32 MiB.
        EXPECT_LT(sent, std::min(step.listSize, kMaxInflatedSize + 32 * (1 << 20)) + 1);
        // Makes the copy stale so the next step downloads.
        testing_seams::advanceClock(600);
    }
}

// The budget holds three lists. Asking a from the cache makes it the most recently used, so d
// drops b, and b, downloaded again, drops c. Five downloads in all: a, b, c, d and b.
TEST_F(IndexServiceTest, CopiesStayWithinTheBudgetDroppingTheLeastRecentlyUsedFirst) {
    global.indexCopies.setBudget(3 * list.size());
    const Lines data = {"Returned YP data."};
    const Lines cache = {"Returned YP cache."};
    struct Step {
        const char* path;
        Lines lines;
        std::vector<const char*> kept;  // in every step, the other paths have no copy
    } steps[] = {
        {"/index.txt?a", data, {"/index.txt?a"}},
        {"/index.txt?b", data, {"/index.txt?a", "/index.txt?b"}},
        {"/index.txt?c", data, {"/index.txt?a", "/index.txt?b", "/index.txt?c"}},
        {"/index.txt?a", cache, {"/index.txt?a", "/index.txt?b", "/index.txt?c"}},
        {"/index.txt?d", data, {"/index.txt?a", "/index.txt?c", "/index.txt?d"}},
        // A dropped copy is downloaded again.
        {"/index.txt?b", data, {"/index.txt?a", "/index.txt?d", "/index.txt?b"}},
    };
    const std::vector<std::string> paths = {"/index.txt?a", "/index.txt?b", "/index.txt?c", "/index.txt?d"};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        Served served = serve(step.path);
        EXPECT_EQ(served.lines, step.lines);
        EXPECT_EQ(bodyOf(served.reply), list);
        for (const std::string& path : paths) {
            bool kept = std::find(step.kept.begin(), step.kept.end(), path) != step.kept.end();
            EXPECT_EQ(copyOf(path), kept ? list : "<none>") << path;
        }
        // Read through collectStatus, the totals the status page shows.
        IndexCopyTotals totals = collectStatus().indexCopies;
        EXPECT_EQ(totals.count, step.kept.size());
        EXPECT_EQ(totals.bytes, step.kept.size() * list.size());
        EXPECT_EQ(totals.budget, 3 * list.size());
    }
    EXPECT_EQ(yp.requestCount(), 5);

    // A list larger than the whole budget cannot be downloaded, and no copy
    // is dropped for it.
    const std::string huge(3 * list.size() + 1, 'h');
    yp.setContent(huge);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Served served = serve("/index.txt?e");
        EXPECT_EQ(served.lines, Lines{"index.txt get failure."});
        EXPECT_EQ(bodyOf(served.reply), "");
        EXPECT_EQ(copyOf("/index.txt?e"), "<none>");
    }
    EXPECT_EQ(global.indexCopies.totals().count, 3u);
    EXPECT_EQ(global.indexCopies.totals().downloading, 0u);
}

// Downloads take their memory from the copies' budget as they grow. One that
// cannot get its next step fails as a broken download does, serving the last
// good copy and dropping none; one that fits once least recently used copies
// are dropped drops them.
TEST_F(IndexServiceTest, DownloadsInFlightShareTheCopiesBudget) {
    // The download below holds about 3 MiB of this budget while its gate is closed.
    const size_t mib = size_t{1} << 20;
    // Room for a download of 3 MiB (its blocks, 4 MiB, and its join, 1 MiB) beside a small copy.
    global.indexCopies.setBudget(5 * mib + 64 * 1024);
    ASSERT_EQ(serve("/index.txt?kept").lines, Lines{"Returned YP data."});
    const std::string big(3 * mib + 100, 'b');
    const std::string answer = fake::httpAnswer("HTTP/1.0 200 OK", {}, big);
    // All but the last 100 bytes are sent before the gate, so the download is left holding them in
    // flight.
    GatedYp holding(answer, answer.size() - 100);  // 3 MiB of the list: blocks that it fills
    auto first = std::async(std::launch::async, [&] { return serveOnce("127.0.0.1", holding.port(), "/index.txt"); });
    ASSERT_TRUE(holding.waitForRequests(1));
    // Polls until the held bytes show as in flight, up to about ten seconds.
    for (int wait = 0; wait < 1000 && global.indexCopies.totals().downloading < 3 * mib; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(global.indexCopies.totals().downloading, 3 * mib);

    const std::string declared(5 * mib / 2, 'd');  // its length declared: 2.5 MiB in one step
    yp.setContent(declared);
    testing_seams::advanceClock(600);
    // The stale copy is downloaded again, but its declared 2.5 MiB do not fit beside the 3 MiB in
    // flight, so the request fails, serves the old copy and drops nothing.
    Served refused = serve("/index.txt?kept");
    EXPECT_EQ(refused.lines, Lines{"index.txt get failure."});
    EXPECT_EQ(bodyOf(refused.reply), list);
    EXPECT_EQ(copyOf("/index.txt?kept"), list);

    holding.open();
    ASSERT_TRUE(readySoon(first));
    EXPECT_EQ(bodyOf(first.get()), big);
    IndexCopyTotals totals = global.indexCopies.totals();
    EXPECT_EQ(totals.count, 2u);
    EXPECT_EQ(totals.bytes, list.size() + big.size());
    EXPECT_EQ(totals.downloading, 0u);

    // 2.5 MiB fit once both copies are dropped, the older first.
    EXPECT_EQ(serve("/index.txt?kept").lines, Lines{"Returned YP data."});
    EXPECT_EQ(copyOf("/index.txt?kept"), declared);
    totals = global.indexCopies.totals();
    EXPECT_EQ(totals.count, 1u);
    EXPECT_EQ(totals.bytes, declared.size());
    EXPECT_EQ(totals.downloading, 0u);
}

// A record's copy and handle go with it. After the failed download, 1199 seconds on, three records
// remain. Sixty seconds later, while "?asked" is served, "?idle" has gone 1259 seconds unasked and
// is removed with its copy; "?handle" stays. Asking "?idle" again is the fifth YP request.
TEST_F(IndexServiceTest, RecordsUnaskedForTwentyMinutesGoUnlessTheyHaveAStreamHandle) {
    ASSERT_EQ(serve("/index.txt?idle").lines, Lines{"Returned YP data."});
    ASSERT_EQ(serve("/index.txt?handle").lines, Lines{"Returned YP data."});
    record("/index.txt?handle").handle = std::make_unique<ScriptedHandle>(
        std::make_shared<HandleScript>(), "http://" + global.peercastAddress + "/stream/00ff?tip=192.0.2.7:7145");
    yp.setMode(Mode::kNotFound);
    ASSERT_EQ(serve("/index.txt?failed").lines, Lines{"index.txt get failure."});
    // A record that never held a download is removed as soon as its request fails.
    EXPECT_EQ(global.indexCache.count(yp.url("/index.txt?failed")), 0u);  // never downloaded: gone at once
    yp.setMode(Mode::kPlain);
    auto urls = [this] {
        std::vector<std::string> keys;
        for (const auto& entry : global.indexCache) keys.push_back(entry.first);
        return keys;
    };

    testing_seams::advanceClock(2 * 600 - 1);
    ASSERT_EQ(serve("/index.txt?asked").lines, Lines{"Returned YP data."});
    EXPECT_EQ(global.indexCache.size(), 3u);

    testing_seams::advanceClock(60);
    ASSERT_EQ(serve("/index.txt?asked").lines, Lines{"Returned YP cache."});
    EXPECT_EQ(urls(), (std::vector<std::string>{yp.url("/index.txt?asked"), yp.url("/index.txt?handle")}));
    EXPECT_EQ(copyOf("/index.txt?idle"), "<none>");
    EXPECT_EQ(copyOf("/index.txt?handle"), list);

    // Asked again, a removed index starts over.
    EXPECT_EQ(serve("/index.txt?idle").lines, Lines{"Returned YP data."});
    EXPECT_EQ(yp.requestCount(), 5);
}

// The running binary against the fake YP.
TEST(IndexServiceProcessTest, RunningProxyServesCachesAndRelays) {
    const std::string list = "ch<>id<>tip\n";
    fake::FakeYp yp(list);
    fake::FakeYp missing(std::string(), Mode::kNotFound);
    uint16_t port = 0;
    auto proxy = fake::ProxyProcess::startProxy("127.0.0.1:" + std::to_string(fake::unusedPort()), &port);
    // Sends one HTTP/1.0 request to the running proxy with a Host header naming the proxy itself.
    auto get = [port](const std::string& target) {
        return fake::exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    };

    EXPECT_EQ(bodyOf(get(yp.url())), list);
    EXPECT_GE(proxy->waitForLine("Returned YP data."), 0);
    // A URL written after a leading slash reaches the same record, so the cache answers.
    EXPECT_EQ(bodyOf(get("/" + yp.url())), list);
    EXPECT_GE(proxy->waitForLine("Returned YP cache."), 0);
    EXPECT_EQ(yp.requestCount(), 1);
    EXPECT_EQ(bodyOf(get(missing.url())), "");
    EXPECT_GE(proxy->waitForLine("index.txt get failure."), 0);

    // The capitalised path is relayed rather than served as an index; the YP sees it unchanged and
    // answers with its list.
    EXPECT_EQ(bodyOf(get(yp.url("/Index.txt"))), list);
    ASSERT_EQ(yp.requestCount(), 2);
    EXPECT_EQ(yp.requests()[1].substr(0, 25), "GET /Index.txt HTTP/1.0\r\n");

    get("/?quit");
    EXPECT_EQ(proxy->waitForExit(), 0);
}

}  // namespace
