// The deadlines for whole heads: a request head must be complete within 60 s of
// the accept, an answer head within 60 s of the request's end, while a body may
// take as long as its bytes keep coming. The proxy runs in this process so the
// test can move its monotonic clock; each step waits until the proxy has read
// what was sent, so the clock moves at a known point of its reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "proxy/global.h"
#include "proxy/serving/proxy.h"
#include "support/fake_server.h"

namespace {

const std::string kEmptyReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
constexpr uint64_t kPastTheDeadlineMs = 61000;
constexpr uint64_t kWithinTheDeadlineMs = 50000;

class HeadDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = fake::unusedPort();
        global.quit = false;
        global.serverPort = port_;
        server_ = std::thread([this] { runServer(port_); });
        for (int attempt = 0; attempt < 500; ++attempt) {
            fake::RawSocket socket = fake::connectTo(port_);
            if (socket != fake::kNoSocket) {
                fake::closeSocket(socket);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void TearDown() override {
        fake::exchange(port_, "GET /?quit HTTP/1.1\r\n\r\n");
        server_.join();
    }

    // Sends `data` and waits until the proxy has read it.
    static void sendRead(fake::Connection& connection, const std::string& data) {
        connection.send(data);
        ASSERT_TRUE(fake::waitUntilPeerHasRead(connection.socket()));
    }

    uint16_t port_ = 0;
    std::thread server_;
};

// The client drips its head: one piece, the clock moves, one more byte. Past
// the deadline the proxy closes before the rest arrives; within it, it answers.
TEST_F(HeadDeadlineTest, RequestHeadMustBeCompleteWithinItsDeadline) {
    for (uint64_t advance : {kPastTheDeadlineMs, kWithinTheDeadlineMs}) {
        fake::Connection client(fake::connectTo(port_));
        sendRead(client, "GET / HT");
        testing_seams::advanceMonotonicClock(advance);
        sendRead(client, "T");
        client.setTimeoutMs(2000);
        std::string answer = client.readToEnd();  // the close, if the deadline has passed
        client.send("P/1.1\r\n\r\n");
        client.setTimeoutMs(5000);
        answer += client.readToEnd();
        EXPECT_EQ(answer, advance == kPastTheDeadlineMs ? "" : kEmptyReply) << advance;
    }
}

// The same for the origin's answer head, counted from the end of the request;
// once the head is complete, the body may drip for longer than that.
TEST_F(HeadDeadlineTest, AnswerHeadMustBeCompleteWithinItsDeadline) {
    for (uint64_t advance : {kPastTheDeadlineMs, kWithinTheDeadlineMs}) {
        fake::Server origin([&](fake::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            sendRead(connection, "HTTP/1.1 200 O");
            testing_seams::advanceMonotonicClock(advance);
            sendRead(connection, "K");
            connection.setTimeoutMs(2000);
            connection.readToEnd();  // the close, if the deadline has passed
            if (advance == kPastTheDeadlineMs) {
                connection.send("\r\n\r\n");  // would complete the head of a proxy still waiting
                return;
            }
            sendRead(connection, "\r\nContent-Length: 4\r\n\r\nab");
            testing_seams::advanceMonotonicClock(kPastTheDeadlineMs);
            sendRead(connection, "c");
            testing_seams::advanceMonotonicClock(kPastTheDeadlineMs);
            connection.send("d");
        });
        std::string answer = fake::exchange(
            port_, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n", 10000);
        EXPECT_EQ(answer.substr(0, advance == kPastTheDeadlineMs ? 30 : std::string::npos),
                  advance == kPastTheDeadlineMs ? "HTTP/1.1 504 Gateway Timeout\r\n"
                                                : "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd")
            << advance;
    }
}

}  // namespace
