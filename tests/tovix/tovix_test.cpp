// The stream handle's own interface: URL parsing, refusals, getters, close.
// What the receive thread does on the wire is in recv_thread_test.cpp.
#include "tovix/tovix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/errors.h"
#include "support/fake_server.h"
#include "support/fake_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// The counters are library-wide; each test starts and ends with them at zero.
void resetLibraryCounters() {
    tovix::global.syncLimitCount = 0;
    tovix::global.streamTypeErrorCount = 0;
}

class TovixTest : public ::testing::Test {
protected:
    void SetUp() override { resetLibraryCounters(); }
    void TearDown() override {
        resetLibraryCounters();
        // Restores the sleep divisor in case a test changed it.
        testing_seams::setSleepDivisor(1);
    }
};

TEST_F(TovixTest, TakesHostPortsPathAndTrackerFromTheUrl) {
    // The handles connect to 127.0.0.1 (refused or not, it does not matter here).
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* path;
        const char* tipHost;
        uint16_t tipPort;
    } cases[] = {
        {"http://127.0.0.1:7144/stream/0A1B2C3D?tip=tracker.example:7145", "127.0.0.1", 7144,
         "/stream/0A1B2C3D?tip=tracker.example:7145", "tracker.example", 7145},
        {"http://127.0.0.1/stream/0a1b?tip=tracker", "127.0.0.1", 80, "/stream/0a1b?tip=tracker", "tracker", 7144},
        {"http://localhost:1/stream/ff?tip=10.0.0.1&name=x:9", "localhost", 1, "/stream/ff?tip=10.0.0.1",
         "10.0.0.1", 7144},
        {"see <http://127.0.0.1:8/x/ABC?tip=t:1> here", "127.0.0.1", 8, "/x/ABC?tip=t:1", "t", 1},
        {"http://127.0.0.1:65535/stream/0?tip=t:00080", "127.0.0.1", 65535, "/stream/0?tip=t:00080", "t", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Tovix handle(c.url);
        EXPECT_EQ(handle.host, c.host);
        EXPECT_EQ(handle.port, c.port);
        EXPECT_EQ(handle.path, c.path);
        EXPECT_EQ(handle.tipHost, c.tipHost);
        EXPECT_EQ(handle.tipPort, c.tipPort);
        ChannelParams params = handle.channelParams();
        // The parameters point at the handle's own key store, not at a copy.
        EXPECT_EQ(params.keys, handle.keys.get());
        EXPECT_EQ(params.host, c.host);
        EXPECT_EQ(params.tipPort, c.tipPort);
    }
}

// Which parts take part, and where the search starts, without a handle.
TEST(MatchStreamUrlTest, FindsTheFirstStartThatFits) {
    // Port and tip port are optional: each is printed only when the URL gave digits for it.
    auto partsOf = [](const std::string& url) -> std::string {
        std::optional<StreamUrlParts> parts = matchStreamUrl(url);
        if (!parts) return "no match";
        std::string text = "host " + std::string(parts->host);
        if (parts->port) text += " | port " + std::string(*parts->port);
        text += " | path " + std::string(parts->path) + " | id " + std::string(parts->channelId) + " | tip " +
                std::string(parts->tipHost);
        if (parts->tipPort) text += " | tip port " + std::string(*parts->tipPort);
        return text;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:1/s/0A?tip=t:2", "host h | port 1 | path /s/0A?tip=t:2 | id 0A | tip t | tip port 2"},
        {"http://h/s/0A?tip=t:", "host h | path /s/0A?tip=t | id 0A | tip t"},
        {"http://h/s/0A?tip=t:x", "host h | path /s/0A?tip=t | id 0A | tip t"},
        {"http://h/s/0A?tip=t\nu", "host h | path /s/0A?tip=t\nu | id 0A | tip t\nu"},
        {"http://a b:/ http://h/s/0A?tip=t", "host h | path /s/0A?tip=t | id 0A | tip t"},
        {"http://h:/s/0A?tip=t", "no match"},
        {"http://h:8x/s/0A?tip=t", "no match"},
        {"http://h/s/0A?tip=:1", "no match"},
    };
    for (const auto& [url, parts] : cases) EXPECT_EQ(partsOf(url), parts) << url;
}

// Every refusal carries the same message, whatever part of the URL failed.
TEST_F(TovixTest, RefusesUrlsThatDoNotNameAStream) {
    for (const char* url : {
             "",
             "https://127.0.0.1/stream/0A?tip=t",
             "http://127.0.0.1/0A?tip=t",             // one segment
             "http://127.0.0.1/a/b/0A?tip=t",         // three segments
             "http://127.0.0.1/stream/0G?tip=t",      // not hexadecimal
             "http://127.0.0.1/stream/0A?tip=",       // no tracker
             "http://127.0.0.1/stream/0A?name=x&tip=t",
             "HTTP://127.0.0.1/stream/0A?tip=t",      // case matters
         }) {
        SCOPED_TRACE(url);
        try {
            Tovix handle(url);
            ADD_FAILURE() << "accepted";
        } catch (const TovixException& error) {
            EXPECT_EQ(error.message(), "Tovix URL不正.");
        }
    }
}

TEST_F(TovixTest, PortAbove65535IsAConversionError) {
    // A port above 65535 raises the conversion error, not the URL refusal.
    EXPECT_THROW(Tovix("http://127.0.0.1:65536/stream/0A?tip=t"), ConvOverflowError);
    EXPECT_THROW(Tovix("http://127.0.0.1/stream/0A?tip=t:99999"), ConvOverflowError);
}

TEST_F(TovixTest, LibraryCountersRefuseNewHandles) {
    struct Case {
        uint32_t syncLimit;
        uint32_t streamType;
        const char* refusal;  // nullptr: the handle opens
    } cases[] = {
        {2, 2, nullptr},
        {3, 0, "Tovix 同期エラー多発."},
        {0, 3, "Tovix ストリームタイプエラー多発."},
        {5, 3, "Tovix ストリームタイプエラー多発."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.syncLimit << "/" << c.streamType);
        tovix::global.syncLimitCount = c.syncLimit;
        tovix::global.streamTypeErrorCount = c.streamType;
        try {
            // The refusal comes before the URL is looked at.
            Tovix handle(c.refusal ? "not a url" : "http://127.0.0.1:1/stream/0A?tip=t");
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const TovixException& error) {
            ASSERT_NE(c.refusal, nullptr) << error.message();
            EXPECT_EQ(error.message(), c.refusal);
        }
    }
}

TEST_F(TovixTest, FreshHandleIsEmptyAndHealthy) {
    fake::StreamScript silent;
    silent.head.clear();
    silent.ending = fake::StreamScript::Ending::kStall;
    fake::StreamServer server({silent});
    Tovix handle("http://" + server.address() + "/stream/0123?tip=127.0.0.1:7144");
    ASSERT_TRUE(server.peer.waitForRequests(1));

    // An unmatched dataUnlock followed by two dataLock calls does not block the getters on this
    // same thread.
    handle.dataUnlock();
    handle.dataLock();
    handle.dataLock();
    EXPECT_EQ(handle.getData(), "");
    EXPECT_EQ(handle.getLength(), 0u);
    EXPECT_EQ(handle.getUpdateTime(), 0u);
    EXPECT_EQ(handle.getLastError(), 0);
    handle.dataUnlock();
}

TEST_F(TovixTest, CloseIsPromptAndRepeatable) {
    fake::StreamScript silent;
    silent.head.clear();
    silent.ending = fake::StreamScript::Ending::kStall;
    fake::StreamServer server({silent});
    auto handle = std::make_unique<Tovix>("http://" + server.address() + "/stream/0123?tip=127.0.0.1:7144");
    // The silent server sends no head, so the thread is blocked on the status line.
    ASSERT_TRUE(server.peer.waitForRequests(1));  // blocked reading the status line

    auto start = Clock::now();
    handle->close();
    // close() returns well within the read's wait, sets closed and leaves lastError at -1.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(handle->closed);
    EXPECT_EQ(handle->getLastError(), -1);

    start = Clock::now();
    handle->close();
    handle.reset();  // the destructor closes once more
    // A second close() and the destructor's close both return at once.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
