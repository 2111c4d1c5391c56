// The whole road of an index request, with the built binary between a client
// and fake peers on 127.0.0.1: a YP whose list names the raw data channel, a
// local PeerCast server that answers the session-id exchange and the stream
// request on one port, and the channel's tracker that hands out the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_peercast.h"
#include "support/fake_server.h"
#include "support/fake_stream.h"
#include "support/fake_tracker.h"
#include "support/fake_yp.h"
#include "support/live_stream.h"
#include "support/proxy_process.h"
#include "support/json_value.h"
#include "support/status_lines.h"
#include "support/tvxp_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake::statusValue;

const std::string kChannelId = "4F2A9C0E7B1D3865A0C4E2F19B7D5C3E";
const std::string kCurrentKey = "current-key-0123";
const std::string kNextKey = "next-key-4567890";
const std::string kPreviousKey = "previous-key-abc";
// Generous for loaded machines and sanitizer builds; a working run takes a second or two.
constexpr int kPatienceMs = 20000;

std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A YP line of 19 fields joined by "<>".
std::string channelLine(const std::string& name, const std::string& id, const std::string& tip,
                        const std::string& genre, const std::string& description, const std::string& type) {
    return name + "<>" + id + "<>" + tip + "<><>" + genre + "<>" + description + "<>3<>1<>512<>" + type +
           "<><><><><>" + name + "<>1:23<>click<><>0\n";
}

// The YP's own list: an ordinary channel, then the raw data channel.
std::string ypList(uint16_t trackerPort) {
    return channelLine("news", "0123456789ABCDEF0123456789ABCDEF", "198.51.100.1:7144", "talk", "evening news", "FLV") +
           channelLine("index.txt", kChannelId, "127.0.0.1:" + std::to_string(trackerPort), "", "list", "RAW");
}

// The list carried by the raw data channel; `version` tells the frames apart.
std::string channelList(int version) {
    std::string list = channelLine("live", "00112233445566778899AABBCCDDEEFF", "203.0.113.5:7144", "game",
                                   "list version " + std::to_string(version), "FLV");
    for (int n = 0; n < 20; ++n) {
        list += channelLine("ch" + std::to_string(n), "FEDCBA9876543210FEDCBA98765432" + std::to_string(10 + n),
                            "203.0.113." + std::to_string(n) + ":7144", "music", "always on", "MP3");
    }
    return list;
}

// A frame whose data block is compressed, digested and encrypted (flags 7).
std::string encryptedFrame(const std::string& payload) {
    return fake::frame({{"data", fake::dataBlock(payload, 7, kCurrentKey)}});
}

bool eventually(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The fake peers and the running proxy. The local PeerCast server hands every
// connection that is not PCP to the stream side that the test chose: `live_`,
// fed by the test, or `scripted_`, which plays one script per connection.
class EndToEndTest : public ::testing::Test {
protected:
    // `env`: extra environment entries for the proxy, such as the trace switch.
    void startWithLiveStream(const std::vector<std::string>& env = {}) {
        start([this](fake::Connection& connection, const std::string&) { live_.serve(connection); }, env);
    }

    void startWithScripts(std::vector<fake::StreamScript> scripts) {
        scripted_ = std::make_unique<fake::StreamPeer>(std::move(scripts));
        start([this](fake::Connection& connection, const std::string&) { scripted_->serve(connection); });
    }

    void TearDown() override {
        if (proxy_) {
            fake::exchange(port_, "GET /?quit HTTP/1.0\r\n\r\n");
            EXPECT_EQ(proxy_->waitForExit(kPatienceMs), 0);
            EXPECT_GE(proxy_->waitForLine("tovix_proxy terminated.", kPatienceMs), 0);
            if (!traced_) {
                EXPECT_EQ(proxy_->stderrText(), "");
            }
        }
        proxy_.reset();
        live_.stop();
        if (scripted_) scripted_->releaseStalls();
        peercast_.reset();
    }

    // Asks for the YP's list in absolute form; returns the body and the
    // console line that the proxy wrote for it.
    std::string askIndex(std::string* line) {
        size_t before = proxy_->stdoutLines().size();
        std::string body = bodyOf(fake::exchange(port_, "GET " + yp_->url() + " HTTP/1.0\r\nHost: yp\r\n\r\n"));
        // "Incoming from ..." comes first, the source's line next.
        line->clear();
        eventually([&] { return proxy_->stdoutLines().size() >= before + 2; });
        auto lines = proxy_->stdoutLines();
        if (lines.size() >= before + 2) *line = lines[before + 1];
        return body;
    }

    // Asks until the body is `expected`; true when it came as stream data.
    bool askUntilServed(const std::string& expected) {
        std::string line;
        bool served = eventually([&] { return askIndex(&line) == expected; });
        return served && line == "Returned Tovix data.";
    }

    std::string expectedStreamRequest() const {
        return "GET /stream/" + kChannelId + "?tip=127.0.0.1:" + std::to_string(tracker_->port()) +
               " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Tovix/0.3.1.6\r\n\r\n";
    }

    // Declared before the peers, whose handler threads use them.
    fake::LiveStream live_;
    std::unique_ptr<fake::StreamPeer> scripted_;
    std::unique_ptr<fake::FakePeerCast> peercast_;
    std::unique_ptr<fake::FakeTracker> tracker_;
    std::unique_ptr<fake::FakeYp> yp_;
    // Asks for the status page; returns its body.
    std::string askStatus() { return bodyOf(fake::exchange(port_, "GET /?status HTTP/1.0\r\n\r\n")); }
    // The status page as JSON, read strictly.
    fake::JsonValue askStatusJson() {
        return fake::parseJson(
            bodyOf(fake::exchange(port_, "GET /?status HTTP/1.0\r\nAccept: application/json\r\n\r\n")));
    }

    std::string streamUrl() const {
        return "http://127.0.0.1:" + std::to_string(peercast_->port()) + "/stream/" + kChannelId +
               "?tip=127.0.0.1:" + std::to_string(tracker_->port());
    }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
    bool traced_ = false;  // the proxy writes its trace on standard error

private:
    void start(fake::FakePeerCast::OtherHandler streamHandler, const std::vector<std::string>& env = {}) {
        traced_ = !env.empty();
        peercast_ = std::make_unique<fake::FakePeerCast>(fake::PeerCastReply(), std::move(streamHandler));
        tracker_ = std::make_unique<fake::FakeTracker>(
            fake::TrackerReply::withKeys(peercast_->port(), kCurrentKey, kNextKey, kPreviousKey));
        yp_ = std::make_unique<fake::FakeYp>(ypList(tracker_->port()));
        proxy_ = fake::ProxyProcess::startProxy("127.0.0.1:" + std::to_string(peercast_->port()), &port_, env);
    }
};

TEST_F(EndToEndTest, ServesTheNewestFrameOfTheRawDataChannelAfterTheYpList) {
    startWithLiveStream();

    std::string line;
    EXPECT_EQ(askIndex(&line), ypList(tracker_->port()));
    EXPECT_EQ(line, "Returned YP data.");
    ASSERT_TRUE(live_.waitForRequests(1, kPatienceMs));
    EXPECT_EQ(live_.requests()[0], expectedStreamRequest());

    // The first two data elements of a connection are not kept.
    for (int version = 1; version <= 3; ++version) live_.push(encryptedFrame(channelList(version)));
    EXPECT_TRUE(askUntilServed(channelList(3)));
    live_.push(encryptedFrame(channelList(4)));
    EXPECT_TRUE(askUntilServed(channelList(4)));

    EXPECT_EQ(yp_->requestCount(), 1);
    EXPECT_EQ(live_.requests().size(), 1u);
    EXPECT_EQ(peercast_->sessionExchanges(), 1);
    EXPECT_EQ(tracker_->connectionCount(), 1);
    const std::string trackerRequest =
        std::string("pcp\n\x04\0\0\0\x01\0\0\0", 12) + std::string("helo\x02\0\0\x80", 8) +
        std::string("sid\0\x10\0\0\0", 8) + fake::kFakeSessionId + std::string("ping\x02\0\0\0", 8) +
        fake::le16(peercast_->port());
    ASSERT_EQ(trackerRequest.size(), 54u);
    EXPECT_EQ(tracker_->lastRequest(), trackerRequest);
}

TEST_F(EndToEndTest, AFailedStreamIsReplacedAtTheNextIndexRequest) {
    fake::StreamScript notFound;
    notFound.head = fake::streamFailureHead("HTTP/1.0 404 Not Found");
    fake::StreamScript live;
    for (int version = 1; version <= 3; ++version) live.pieces.push_back(encryptedFrame(channelList(version)));
    live.ending = fake::StreamScript::Ending::kStall;
    startWithScripts({notFound, live});

    std::string line;
    EXPECT_EQ(askIndex(&line), ypList(tracker_->port()));
    EXPECT_EQ(line, "Returned YP data.");
    ASSERT_TRUE(scripted_->waitForRequests(1, kPatienceMs));
    // Once the refused handle has ended, the next request drops it, serves the
    // cached list and opens a new handle on the same channel.
    std::vector<std::string> sources;
    EXPECT_TRUE(eventually([&] {
        if (scripted_->served() >= 2) return true;
        askIndex(&line);
        sources.push_back(line);
        return false;
    }));
    ASSERT_TRUE(scripted_->waitForRequests(2, kPatienceMs));
    EXPECT_EQ(scripted_->requests()[1], expectedStreamRequest());
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.front(), "Returned YP cache.");
    EXPECT_TRUE(askUntilServed(channelList(3)));
    EXPECT_EQ(yp_->requestCount(), 1);
}

TEST_F(EndToEndTest, StatusPageFollowsTheHandleWithoutChangingAnything) {
    startWithLiveStream();
    EXPECT_NE(askStatus().find("\nno index asked for recently\n"), std::string::npos);

    std::string line;
    askIndex(&line);
    ASSERT_TRUE(live_.waitForRequests(1, kPatienceMs));
    for (int version = 1; version <= 3; ++version) live_.push(encryptedFrame(channelList(version)));
    ASSERT_TRUE(askUntilServed(channelList(3)));

    size_t linesBefore = proxy_->stdoutLines().size();
    std::string page = askStatus();
    SCOPED_TRACE(page);
    EXPECT_NE(page.find("\nindex " + yp_->url() + "\n"), std::string::npos);
    EXPECT_EQ(statusValue(page, "last answer").rfind("Tovix data at ", 0), 0u);
    EXPECT_EQ(statusValue(page, "downloaded copy").rfind(std::to_string(ypList(tracker_->port()).size()) + " bytes at ", 0), 0u);
    EXPECT_EQ(statusValue(page, "stream handle"), streamUrl());
    EXPECT_EQ(statusValue(page, "state"), "receiving (0)");
    EXPECT_EQ(statusValue(page, "newest frame").rfind(std::to_string(channelList(3).size()) + " bytes, ", 0), 0u);
    EXPECT_EQ(statusValue(page, "keys"), "3");
    EXPECT_EQ(statusValue(page, "sync give-ups").rfind("0 ", 0), 0u);
    fake::JsonValue json = askStatusJson();
    const fake::JsonValue& index = json["indexes"][0];
    EXPECT_EQ(index["url"].string(), yp_->url());
    EXPECT_EQ(index["last_answer"]["source"].string(), "tovix_data");
    EXPECT_EQ(index["stream_handle"]["url"].string(), streamUrl());
    EXPECT_EQ(index["stream_handle"]["state_code"].integer(), 0);
    EXPECT_EQ(index["stream_handle"]["newest_frame"]["bytes"].integer(), static_cast<long long>(channelList(3).size()));
    EXPECT_EQ(index["stream_handle"]["keys"].integer(), 3);

    // Reading it asked no peer for anything and served no index.
    for (int again = 0; again < 2; ++again) askStatus();
    EXPECT_EQ(yp_->requestCount(), 1);
    EXPECT_EQ(live_.requests().size(), 1u);
    EXPECT_EQ(peercast_->sessionExchanges(), 1);
    EXPECT_EQ(tracker_->connectionCount(), 1);
    eventually([&] { return proxy_->stdoutLines().size() >= linesBefore + 4; });
    auto lines = proxy_->stdoutLines();
    ASSERT_EQ(lines.size(), linesBefore + 4);
    for (size_t i = linesBefore; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Incoming from ", 0), 0u) << lines[i];
}

TEST_F(EndToEndTest, StatusPageShowsWhyAStreamEnded) {
    fake::StreamScript notFound;
    notFound.head = fake::streamFailureHead("HTTP/1.0 404 Not Found");
    startWithScripts({notFound});

    std::string line;
    askIndex(&line);
    std::string page;
    EXPECT_TRUE(eventually([&] {
        page = askStatus();
        return statusValue(page, "state") == "ended (-1)";
    })) << page;
    EXPECT_EQ(statusValue(page, "stream handle"), streamUrl());
    EXPECT_EQ(statusValue(page, "last error"), "Fatal Error: HTTPレスポンスヘッダエラー. code:404");
    EXPECT_EQ(statusValue(page, "newest frame"), "none yet");
    EXPECT_EQ(statusValue(page, "keys"), "0");
    const fake::JsonValue handle = askStatusJson()["indexes"][0]["stream_handle"];
    EXPECT_EQ(handle["state"].string(), "ended");
    EXPECT_EQ(handle["last_error"].string(), "Fatal Error: HTTPレスポンスヘッダエラー. code:404");
    EXPECT_TRUE(handle["newest_frame"].isNull());
}

TEST_F(EndToEndTest, TraceSwitchWritesEveryStepOnStandardErrorAndLeavesTheConsoleAlone) {
    startWithLiveStream({"TOVIX_PROXY_TRACE=1"});
    std::string line;
    askIndex(&line);
    ASSERT_TRUE(live_.waitForRequests(1, kPatienceMs));
    for (int version = 1; version <= 3; ++version) live_.push(encryptedFrame(channelList(version)));
    ASSERT_TRUE(askUntilServed(channelList(3)));
    fake::exchange(port_, "GET  / HTTP/1.0\r\n\r\n");  // two blanks: no form matches
    fake::exchange(port_, "GET /?quit HTTP/1.0\r\n\r\n");
    ASSERT_EQ(proxy_->waitForExit(kPatienceMs), 0);

    std::string trace = proxy_->stderrText();
    SCOPED_TRACE(trace);
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
    std::vector<std::string> messages;
    for (const std::string& text : proxy_->stderrLines()) {
        EXPECT_TRUE(std::regex_match(text, stamped)) << text;
        messages.push_back(text.substr(std::min<size_t>(text.size(), 25)));
    }
    auto has = [&](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    };
    EXPECT_TRUE(has("Tovix.this(" + streamUrl() + ")"));
    EXPECT_TRUE(has("受信スレッドを開始しました."));
    EXPECT_TRUE(has("データ復号化成功."));
    EXPECT_TRUE(has("ServerThread.run() Invalid HTTP header."));

    // Standard output carries the console lines and nothing else.
    for (const std::string& text : proxy_->stdoutLines()) {
        bool console = text.rfind("Incoming from 127.0.0.1:", 0) == 0 || text == "tovix_proxy startup." ||
                       text == "Returned YP data." || text == "Returned YP cache." ||
                       text == "Returned Tovix data." || text == "tovix_proxy terminated.";
        EXPECT_TRUE(console) << text;
    }
}

}  // namespace
