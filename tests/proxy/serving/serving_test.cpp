// Many clients of the built binary at once: a client that stays silent, or a
// relay whose origin does not answer, delays no other client; hundreds that
// connect together are all served; console lines stay whole; the status page
// counts each connection from its accept to its close.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "support/fake_server.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"
#include "support/status_lines.h"

namespace {

const std::string kEmptyReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

class ServingTest : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    std::string ask(const std::string& request) { return fake::exchange(port_, request); }
    std::string statusPage() { return ask("GET /?status HTTP/1.1\r\n\r\n"); }
    // The status page once `label` shows `value` (bounded wait).
    std::string statusOnce(const std::string& label, const std::string& value) {
        std::string page;
        for (int attempt = 0; attempt < 300; ++attempt) {
            page = statusPage();
            if (fake::statusValue(page, label) == value) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return page;
    }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

// Eight silent clients and eight relays to an origin that holds its answers:
// a ninth client is answered at once, and each relay gets its answer later.
TEST_F(ServingTest, SilentClientsAndStalledRelaysDelayNoOtherClient) {
    fake::OriginServer origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    origin.holdAnswers();
    std::vector<std::unique_ptr<fake::Connection>> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<fake::Connection>(fake::connectTo(port_)));
    std::vector<std::future<std::string>> relays;
    const std::string relayed = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 8; ++i) relays.push_back(std::async(std::launch::async, [&] { return ask(relayed); }));
    ASSERT_TRUE(origin.waitForRequests(8));
    auto other = std::async(std::launch::async, [&] { return ask("GET / HTTP/1.1\r\n\r\n"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other.get(), kEmptyReply);
    origin.releaseAnswers();
    for (auto& relay : relays) EXPECT_EQ(relay.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// 300 clients connect before any sends: the first ones are taken by workers,
// the rest wait in the backlog; none is refused and all are answered. Every
// console line of that burst, a third of them error lines, is whole.
TEST_F(ServingTest, HundredsOfClientsAtOnceAreAllServedWithWholeConsoleLines) {
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<fake::Connection>> clients;
    for (int i = 0; i < kClients; ++i) {
        fake::RawSocket socket = fake::connectTo(port_);
        ASSERT_NE(socket, fake::kNoSocket) << "client " << i << " refused";
        clients.push_back(std::make_unique<fake::Connection>(socket));
    }
    for (int i = 0; i < kClients; ++i) {
        clients[i]->send(i % 3 == 0 ? "GET http://127.0.0.1:70000/ HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\n\r\n");
    }
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\n\r\nMalformed request line.\n";
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(clients[i]->readToEnd(), i % 3 == 0 ? badRequest : kEmptyReply) << i;
    const std::regex whole("tovix_proxy startup\\.|Incoming from 127\\.0\\.0\\.1:\\d+|Error: Error: overflow 70000");
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 500 && lines.size() < 1 + kClients + kClients / 3; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = proxy_->stdoutLines();
    }
    ASSERT_EQ(lines.size(), 1u + kClients + kClients / 3);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // A connection is counted once its worker is done with it, just after the
    // client has seen its close; each earlier request for the page counts too.
    std::string served;
    std::string expected;
    for (int asked = 0; asked < 300; ++asked) {
        expected = std::to_string(kClients + asked);
        served = fake::statusValue(statusPage(), "served since start");
        if (served == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(served, expected);
}

// Connections open in different activities show on the status page while
// they last, and leave it when they close.
TEST_F(ServingTest, TheStatusPageCountsEachConnectionUntilItCloses) {
    fake::OriginServer origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    origin.holdAnswers();
    std::vector<std::unique_ptr<fake::Connection>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<fake::Connection>(fake::connectTo(port_)));
    const std::string relayed = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    auto first = std::async(std::launch::async, [&] { return ask(relayed); });
    auto second = std::async(std::launch::async, [&] { return ask(relayed); });
    ASSERT_TRUE(origin.waitForRequests(2));
    const std::string page = statusOnce("most at once", "6");
    EXPECT_EQ(fake::statusValue(page, "in service now"),
              "6 (3 waiting for a request head, 2 relaying, 1 answering locally, 0 answering from an index, "
              "0 tunnelling)");
    silent.clear();
    origin.releaseAnswers();
    first.get();
    second.get();
    const std::string onlyItself =
        "1 (0 waiting for a request head, 0 relaying, 1 answering locally, 0 answering from an index, "
        "0 tunnelling)";
    const std::string after = statusOnce("in service now", onlyItself);
    EXPECT_EQ(fake::statusValue(after, "in service now"), onlyItself);
    EXPECT_EQ(fake::statusValue(after, "most at once"), "6");
}

}  // namespace
