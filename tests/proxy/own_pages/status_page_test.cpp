// The status page's text: each handle state, each answer source and the
// durations as a person reads them; collecting the status only copies the
// index cache; the running proxy answers exactly /?status with it. The page
// with a live stream handle is tested in end_to_end_test.cpp.
#include "proxy/own_pages/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/proxy_process.h"
#include "support/status_lines.h"

namespace {

using fake::statusValue;

// Fixed clock passed to formatStatus, so every timestamp and age on the page is computed from it
// and the expected text never depends on the real time.
constexpr uint32_t kNow = 1797483600;  // 2026-12-17T05:00:00Z

// A status with the given index as its only one; uptime 3725 s is 1 h, 2 min and 5 s, which the
// page shows as "1 h 02 min", dropping the seconds at that scale.
ProgramStatus programWith(IndexStatus index) {
    ProgramStatus status;
    status.port = 8080;
    status.peercastAddress = "localhost:7144";
    status.startTime = kNow - 3725;
    status.uptimeSeconds = 3725;
    status.indexes.push_back(std::move(index));
    return status;
}

// An index answered and fetched 5 s ago from YP data with a 4000-byte copy. It sets the handle's
// url here so every handle case can check the same "stream handle" line.
IndexStatus indexWithHandle(TovixStatus handle) {
    IndexStatus index;
    index.url = "http://yp.example:80/index.txt";
    index.lastSource = IndexSource::kYpData;
    index.lastAnswerTime = kNow - 5;
    index.hasCopy = true;
    index.dataSize = 4000;
    index.fetchTime = kNow - 5;
    index.hasHandle = true;
    handle.url = "http://localhost:7144/stream/0A1B?tip=tracker.example:7144";
    index.handle = std::move(handle);
    return index;
}

// No indexes are added, so the page must fall back to the "no index asked for recently" line.
TEST(StatusPageTest, ShowsTheProgramAndTheLibraryCounters) {
    ProgramStatus status;
    status.port = 8080;
    status.peercastAddress = "localhost:7144";
    status.startTime = kNow - 3725;
    status.uptimeSeconds = 3725;
    status.syncLimitCount = 2;
    status.streamTypeErrorCount = 1;
    // The expectations below show where each of the four values lands on the page: bytes 12345,
    // count 3, 4096 in flight and a budget of 268435456.
    status.indexCopies = {12345, 3, 4096, 268435456};
    std::string page = formatStatus(status, kNow);

    // The first line is the program name and the version macro, with nothing else.
    EXPECT_EQ(page.substr(0, page.find('\n')), "tovix_proxy " TOVIX_PROXY_VERSION);
    EXPECT_EQ(statusValue(page, "listening on"), "127.0.0.1:8080");
    EXPECT_EQ(statusValue(page, "PeerCast server"), "localhost:7144");
    EXPECT_EQ(statusValue(page, "up for"), "1 h 02 min, since 2026-12-17T03:57:55Z");
    EXPECT_EQ(statusValue(page, "now"), "2026-12-17T05:00:00Z");
    EXPECT_EQ(statusValue(page, "downloaded copies"), "3, 12345 bytes of at most 268435456");
    EXPECT_EQ(statusValue(page, "downloads"), "4096 bytes in flight, within the same budget");
    // Searched with newlines on both sides so only a whole line matches.
    EXPECT_NE(page.find("\nno index asked for recently\n"), std::string::npos);
    EXPECT_EQ(statusValue(page, "sync give-ups"), "2 (since the last good data element; 3 stop new handles)");
    EXPECT_EQ(statusValue(page, "stream type give-ups"), "1 (3 stop new handles for good)");
}

// Each case pairs a handle error code and a store time with the state and the newest-frame texts.
// For example, kNow - 75 reads "1 min 15 s old" and kNow - 7200 reads "2 h 00 min old".
TEST(StatusPageTest, DescribesEachHandleState) {
    struct Case {
        int32_t lastError;
        uint32_t storeTime;
        std::string lastMessage;
        std::string state;
        std::string newestFrame;
    };
    const std::vector<Case> cases = {
        {0, 0, "", "receiving (0)", "none yet"},
        {0, kNow - 2, "", "receiving (0)", "1234 bytes, 2 s old"},
        {1, kNow - 75, "TVXP.readData() decryption failed.", "receiving, skipping a bad frame (1)",
         "1234 bytes, 1 min 15 s old"},
        {2, kNow - 40, "connect() failed.", "reconnecting (2)", "1234 bytes, 40 s old"},
        {-1, 0, "Fatal Error: HTTPレスポンスヘッダエラー. code:404", "ended (-1)", "none yet"},
        {-2, kNow - 7200, "Fatal Error: unknown error", "ended abnormally (-2)", "1234 bytes, 2 h 00 min old"},
        // A store stamped after `now` (the clock was set back) is no time old.
        {0, kNow + 30, "", "receiving (0)", "1234 bytes, 0 s old"},
    };
    for (const Case& c : cases) {
        TovixStatus handle;
        handle.lastError = c.lastError;
        handle.lastMessage = c.lastMessage;
        handle.storeTime = c.storeTime;
        handle.updateTime = c.storeTime;
        // A zero store time also means zero length, so that case shows "none yet" rather than a
        // frame.
        handle.length = c.storeTime == 0 ? 0 : 1234;
        handle.keyCount = 3;
        std::string page = formatStatus(programWith(indexWithHandle(handle)), kNow);
        // Prints the whole page when any expectation in this pass fails.
        SCOPED_TRACE(page);
        EXPECT_EQ(statusValue(page, "stream handle"), "http://localhost:7144/stream/0A1B?tip=tracker.example:7144");
        EXPECT_EQ(statusValue(page, "state"), c.state);
        EXPECT_EQ(statusValue(page, "newest frame"), c.newestFrame);
        // An empty message leaves out the "last error" line, which statusValue reports as its "<no
        // … line>" marker.
        EXPECT_EQ(statusValue(page, "last error"), c.lastMessage.empty() ? "<no last error line>" : c.lastMessage);
        EXPECT_EQ(statusValue(page, "keys"), "3");
    }
}

// One case per answer source. For example, fetchTime kNow - 90000 is 86400 + 3600 s, shown as "1 d
// 01 h", and kNow - 599 is "9 min 59 s".
TEST(StatusPageTest, NamesTheSourceOfTheLastAnswerAndTheDownloadedCopy) {
    struct Case {
        IndexSource source;
        uint32_t answerTime;
        uint32_t fetchTime;
        bool hasCopy;
        std::string lastAnswer;
        std::string downloadedCopy;
    };
    const std::vector<Case> cases = {
        {IndexSource::kYpData, kNow - 1, kNow - 1, true, "YP data at 2026-12-17T04:59:59Z (1 s ago)",
         "4000 bytes at 2026-12-17T04:59:59Z (1 s ago)"},
        {IndexSource::kYpCache, kNow, kNow - 599, true, "YP cache at 2026-12-17T05:00:00Z (0 s ago)",
         "4000 bytes at 2026-12-17T04:50:01Z (9 min 59 s ago)"},
        {IndexSource::kTovixData, kNow - 3, kNow - 90000, true, "Tovix data at 2026-12-17T04:59:57Z (3 s ago)",
         "4000 bytes at 2026-12-16T04:00:00Z (1 d 01 h ago)"},
        {IndexSource::kFailure, kNow - 60, 0, false, "failure at 2026-12-17T04:59:00Z (1 min 00 s ago)", "none"},
        {IndexSource::kNone, 0, 0, false, "none", "none"},
        // A copy dropped to keep the copies within their budget.
        {IndexSource::kFailure, kNow - 60, kNow - 700, false, "failure at 2026-12-17T04:59:00Z (1 min 00 s ago)",
         "dropped (downloaded at 2026-12-17T04:48:20Z (11 min 40 s ago))"},
    };
    for (const Case& c : cases) {
        IndexStatus index;
        index.url = "http://yp.example:80/index.txt";
        index.lastSource = c.source;
        index.lastAnswerTime = c.answerTime;
        index.hasCopy = c.hasCopy;
        // Without a copy the size is zero. A nonzero fetch time with no copy reads as "dropped
        // (downloaded at …)" instead of "none".
        index.dataSize = c.hasCopy ? 4000 : 0;
        index.fetchTime = c.fetchTime;
        std::string page = formatStatus(programWith(index), kNow);
        SCOPED_TRACE(page);
        EXPECT_NE(page.find("\nindex http://yp.example:80/index.txt\n"), std::string::npos);
        EXPECT_EQ(statusValue(page, "last answer"), c.lastAnswer);
        EXPECT_EQ(statusValue(page, "downloaded copy"), c.downloadedCopy);
        EXPECT_EQ(statusValue(page, "stream handle"), "none");
        // No handle was set, so no state line is expected.
        EXPECT_EQ(statusValue(page, "state"), "<no state line>");
    }
}

// Works on the process-wide `global`, so it cleans up both the copy and the cache record at the
// end for later tests.
TEST(StatusPageTest, CollectingCopiesTheIndexCacheWithoutChangingIt) {
    const std::string url = "http://yp.example:80/index.txt";
    // A 4-byte copy, so both the index's dataSize and the copies' byte total must come out as 4.
    global.indexCopies.put(url, std::make_shared<const std::string>("list"));
    {
        // The cache record is written under global.lock, the same lock held below when checking
        // and clearing it.
        std::lock_guard<std::mutex> guard(global.lock);
        auto record = std::make_shared<IndexCache>();
        global.indexCache[url] = record;
        record->fetchTime = kNow - 10;
        record->lastSource = IndexSource::kYpCache;
        record->lastAnswerTime = kNow - 1;
    }
    ProgramStatus status = collectStatus();
    ASSERT_EQ(status.indexes.size(), 1u);
    EXPECT_EQ(status.indexes[0].url, "http://yp.example:80/index.txt");
    EXPECT_TRUE(status.indexes[0].hasCopy);
    EXPECT_EQ(status.indexes[0].dataSize, 4u);
    EXPECT_EQ(status.indexes[0].fetchTime, kNow - 10);
    EXPECT_EQ(status.indexes[0].lastSource, IndexSource::kYpCache);
    EXPECT_EQ(status.indexes[0].lastAnswerTime, kNow - 1);
    EXPECT_FALSE(status.indexes[0].hasHandle);
    EXPECT_EQ(status.indexCopies.count, 1u);
    EXPECT_EQ(status.indexCopies.bytes, 4u);
    EXPECT_EQ(status.indexCopies.budget, kIndexCopiesBudget);

    // Still present after collectStatus, showing that collecting only reads the copy.
    ASSERT_NE(global.indexCopies.peek(url), nullptr);
    EXPECT_EQ(*global.indexCopies.peek(url), "list");
    global.indexCopies.drop(url);
    std::lock_guard<std::mutex> guard(global.lock);
    // Collecting added and removed no cache records.
    EXPECT_EQ(global.indexCache.size(), 1u);
    global.indexCache.clear();
}

// The running proxy: exactly the local target /?status gets the page, any
// method, and every other local target the empty reply of before.
TEST(StatusPageProcessTest, OnlyTheExactTargetAnswersWithThePage) {
    // Filled in by startProxy with the port the proxy listens on.
    uint16_t port = 0;
    auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
    // Both GET and a POST with an empty body must get the page.
    for (const char* request : {"GET /?status HTTP/1.1\r\n\r\n", "POST /?status HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
        std::string reply = fake::exchange(port, request);
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        std::string page = reply.substr(end + 4);
        // The Content-Length has to match the body that was actually received.
        EXPECT_EQ(reply.substr(0, end + 4),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n");
        // rfind at position 0 tests for a prefix.
        EXPECT_EQ(page.rfind("tovix_proxy " TOVIX_PROXY_VERSION "\n", 0), 0u) << page;
        EXPECT_EQ(statusValue(page, "listening on"), "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(statusValue(page, "PeerCast server"), "localhost:7144");
    }
    // This empty reply's content type carries no charset, unlike the page's.
    const std::string emptyReply =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
    // Near misses: an added value, a changed case, a plain path, a trailing slash and another path
    // before the query.
    for (const char* target : {"/?status=1", "/?Status", "/status", "/?status/", "/x?status"}) {
        EXPECT_EQ(fake::exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\n\r\n"), emptyReply) << target;
    }
    // None of the requests may make the proxy exit, and it must write nothing to standard error.
    EXPECT_EQ(proxy->waitForExit(0), -1);
    EXPECT_EQ(proxy->stderrText(), "");
}

}  // namespace

// The scoped activity ends before the other two begin, so there are 2 at once, 1 served and 1
// tunnel since start. The activity that is never set counts as waiting for a request head.
TEST(StatusPageTest, CountsConnectionsByActivityAndTunnels) {
    ConnectionStats stats;
    {
        ConnectionActivity finished(stats);
        finished.set(Activity::kRelaying);
    }
    ConnectionActivity waiting(stats);
    ConnectionActivity tunnel(stats);
    tunnel.set(Activity::kTunnelling);
    ProgramStatus status = programWith(IndexStatus());
    status.connections = stats.snapshot();
    std::string page = formatStatus(status, kNow);

    EXPECT_EQ(statusValue(page, "in service now"),
              "2 (1 waiting for a request head, 0 relaying, 0 answering locally, 0 answering from an index, "
              "1 tunnelling)");
    // Only two connections ever existed together, because the first was destroyed before the
    // others were made.
    EXPECT_EQ(statusValue(page, "most at once"), "2");
    // Only the destroyed activity counts as served; the two still alive do not.
    EXPECT_EQ(statusValue(page, "served since start"), "1");
    EXPECT_EQ(statusValue(page, "tunnels open now"), "1");
    EXPECT_EQ(statusValue(page, "tunnels since start"), "1");
}

// The pool figures go onto the page as given; busy plus idle here equals the thread count.
TEST(StatusPageTest, ShowsThePoolsWorkers) {
    ProgramStatus status = programWith(IndexStatus());
    status.workers.workers = 7;
    status.workers.busy = 2;
    status.workers.idle = 5;
    status.workers.mostBusy = 6;
    status.workers.startedSinceStart = 12;
    status.workers.retiredSinceStart = 5;
    std::string page = formatStatus(status, kNow);

    EXPECT_EQ(statusValue(page, "threads now"), "7 (2 serving, 5 idle)");
    EXPECT_EQ(statusValue(page, "most serving at once"), "6");
    EXPECT_EQ(statusValue(page, "started since start"), "12");
    EXPECT_EQ(statusValue(page, "gone since start"), "5");
}
