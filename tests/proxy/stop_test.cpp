// The stop: the quit command, SIGTERM and SIGINT close the listener at once; a
// connection in service finishes within the grace, or is shut down once the
// grace is over (reached in this process by moving the monotonic clock); then
// "tovix_proxy terminated." and status 0. A signal once the stop is under way
// ends the process at once.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/clock.h"
#include "proxy/connection_stats.h"
#include "proxy/global.h"
#include "proxy/proxy.h"
#include "proxy/stop.h"
#include "proxy/worker_pool.h"
#include "support/fake_server.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"

namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

// Whether the listener on `port` refuses connections (bounded wait).
bool listenerClosed(uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = fake::connectTo(port);
        if (fd < 0) return true;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Asks the proxy process to stop: "quit" or a signal's name.
void askToStop(fake::ProxyProcess& proxy, uint16_t port, const std::string& how) {
    if (how == "quit") {
        fake::exchange(port, "GET /?quit HTTP/1.1\r\n\r\n");
    } else {
        ::kill(proxy.pid(), how == "SIGTERM" ? SIGTERM : SIGINT);
    }
}

// A relay whose origin holds its answer: in service until the test lets it go.
struct RelayInService {
    explicit RelayInService(uint16_t proxyPort) {
        origin.holdAnswers();
        const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
        answer = std::async(std::launch::async, [=] { return fake::exchange(proxyPort, request); });
        started = origin.waitForRequests(1);
    }
    fake::OriginServer origin{kAnswer};
    std::future<std::string> answer;
    bool started = false;
};

TEST(StopTest, EachStopClosesTheListenerAndLetsTheConnectionInServiceFinish) {
    for (const std::string how : {"SIGTERM", "SIGINT", "quit"}) {
        uint16_t port = 0;
        auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
        RelayInService relay(port);
        ASSERT_TRUE(relay.started) << how;
        askToStop(*proxy, port, how);
        EXPECT_TRUE(listenerClosed(port)) << how;
        EXPECT_EQ(proxy->waitForExit(200), -1) << how;
        relay.origin.releaseAnswers();
        EXPECT_EQ(relay.answer.get(), kAnswer) << how;
        EXPECT_EQ(proxy->waitForExit(), 0) << how;
        auto lines = proxy->stdoutLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "tovix_proxy terminated.") << how;
        EXPECT_EQ(proxy->stderrText(), "") << how;
    }
}

TEST(StopTest, ASignalDuringTheStopEndsTheProcessAtOnce) {
    const struct Case {
        std::string first;
        int second;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"quit", SIGTERM}};
    for (const Case& c : cases) {
        uint16_t port = 0;
        auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
        RelayInService relay(port);
        ASSERT_TRUE(relay.started) << c.first;
        askToStop(*proxy, port, c.first);
        ASSERT_TRUE(listenerClosed(port)) << c.first;
        ::kill(proxy->pid(), c.second);
        EXPECT_EQ(proxy->waitForExit(5000), 128 + c.second) << c.first;
        EXPECT_EQ(proxy->waitForLine("tovix_proxy terminated.", 0), -1) << c.first;
        relay.origin.releaseAnswers();
    }
}

// In this process: a client that stays silent is still in service when the
// grace is over; its connection is shut down and the server ends.
TEST(StopTest, AConnectionStillInServiceAfterTheGraceIsShutDown) {
    uint16_t port = fake::unusedPort();
    global.quit = false;
    global.serverPort = port;
    auto server = std::async(std::launch::async, [port] { runServer(port); });
    int fd = -1;
    for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
        fd = fake::connectTo(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    fake::Connection silent(fd);
    for (int attempt = 0; attempt < 500 && connectionStats.snapshot().inServiceNow == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(connectionStats.snapshot().inServiceNow, 1u);
    requestStop();
    EXPECT_TRUE(listenerClosed(port));
    EXPECT_EQ(server.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The clock moves past the grace until the client's socket is shut down;
    // from then on the connection ends by itself, within the real wait after
    // the shut-down.
    bool shutDown = false;
    for (int attempt = 0; attempt < 500 && !shutDown; ++attempt) {
        testing_seams::advanceMonotonicClock(kStopGraceMs + 1);
        wakeWorkerPools();
        pollfd watch{silent.fd(), POLLIN | POLLRDHUP, 0};
        shutDown = ::poll(&watch, 1, 10) == 1;
    }
    ASSERT_TRUE(shutDown);
    EXPECT_EQ(silent.readToEnd(), "");
    ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(connectionStats.snapshot().inServiceNow, 0u);
}

}  // namespace
