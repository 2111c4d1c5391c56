// The stop: the quit command and the system's stop requests (SIGTERM and
// SIGINT; Ctrl+C and Ctrl+Break on Windows) close the listener at once; a
// connection in service finishes within the grace, or is shut down once the
// grace is over (reached in this process by moving the monotonic clock); then
// "tovix_proxy terminated." and status 0. A request once the stop is under way
// ends the process at once. A request that this system cannot deliver to a
// child process skips its case, saying why.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/stop_requests.h"
#include "proxy/connection_stats.h"
#include "proxy/global.h"
#include "proxy/serving/proxy.h"
#include "proxy/serving/stop.h"
#include "proxy/serving/worker_pool.h"
#include "support/fake_server.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"

namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

// Whether the listener on `port` refuses connections (bounded wait).
bool listenerClosed(uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        fake::RawSocket socket = fake::connectTo(port);
        if (socket == fake::kNoSocket) return true;
        fake::closeSocket(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

fake::SystemStop systemStopNamed(const std::string& how) {
    return how == "terminate" ? fake::SystemStop::kTerminate : fake::SystemStop::kInterrupt;
}

// Asks the proxy process to stop: "quit", or the system's "interrupt" or
// "terminate". False, with the reason in `why`, when the system cannot.
bool askToStop(fake::ProxyProcess& proxy, uint16_t port, const std::string& how, std::string* why) {
    if (how != "quit") return proxy.requestStop(systemStopNamed(how), why);
    fake::exchange(port, "GET /?quit HTTP/1.1\r\n\r\n");
    return true;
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

class EachStopTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EachStopTest, ClosesTheListenerAndLetsTheConnectionInServiceFinish) {
    const std::string how = GetParam();
    uint16_t port = 0;
    auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
    RelayInService relay(port);
    ASSERT_TRUE(relay.started) << how;
    std::string why;
    if (!askToStop(*proxy, port, how, &why)) {
        relay.origin.releaseAnswers();
        GTEST_SKIP() << why;
    }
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

INSTANTIATE_TEST_SUITE_P(StopTest, EachStopTest, ::testing::Values("terminate", "interrupt", "quit"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The first stop, then a request of the system: the exit status is 128 + the
// signal's number on both systems (SIGTERM 15, SIGINT 2).
struct StopDuringTheStop {
    std::string first;
    std::string second;
    int status;
};

void PrintTo(const StopDuringTheStop& c, std::ostream* out) { *out << c.first << " then " << c.second; }

class StopDuringTheStopTest : public ::testing::TestWithParam<StopDuringTheStop> {};

TEST_P(StopDuringTheStopTest, EndsTheProcessAtOnce) {
    const StopDuringTheStop& c = GetParam();
    uint16_t port = 0;
    auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
    RelayInService relay(port);
    ASSERT_TRUE(relay.started) << c.first;
    std::string why;
    bool delivered = askToStop(*proxy, port, c.first, &why);
    if (delivered) {
        ASSERT_TRUE(listenerClosed(port)) << c.first;
        delivered = askToStop(*proxy, port, c.second, &why);
    }
    if (!delivered) {
        relay.origin.releaseAnswers();
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(proxy->waitForExit(5000), c.status) << c.first;
    EXPECT_EQ(proxy->waitForLine("tovix_proxy terminated.", 0), -1) << c.first;
    relay.origin.releaseAnswers();
}

INSTANTIATE_TEST_SUITE_P(StopTest, StopDuringTheStopTest,
                         ::testing::Values(StopDuringTheStop{"terminate", "terminate", 143},
                                           StopDuringTheStop{"interrupt", "interrupt", 130},
                                           StopDuringTheStop{"quit", "terminate", 143},
                                           StopDuringTheStop{"quit", "interrupt", 130}),
                         [](const ::testing::TestParamInfo<StopDuringTheStop>& info) {
                             return info.param.first + "Then" + info.param.second;
                         });

// A stop that the system ends after a time limit of its own (Windows gives a
// closing console about 5 s) leaves room within it for the grace, the wait
// after it and the end.
TEST(StopTest, TheGraceFitsTheSystemsTimeLimit) {
    const struct {
        uint64_t limitMs;
        uint64_t graceMs;
    } cases[] = {{0, kStopGraceMs}, {kClosingConsoleLimitMs, 3000}, {60000, kStopGraceMs}, {1500, 0}, {2000, 0}};
    for (const auto& c : cases) EXPECT_EQ(stopGraceWithin(c.limitMs), c.graceMs) << c.limitMs;
}

// In this process: a client that stays silent is still in service when the
// grace is over; its connection is shut down and the server ends.
TEST(StopTest, AConnectionStillInServiceAfterTheGraceIsShutDown) {
    uint16_t port = fake::unusedPort();
    global.quit = false;
    global.serverPort = port;
    auto server = std::async(std::launch::async, [port] { runServer(port); });
    fake::RawSocket socket = fake::kNoSocket;
    for (int attempt = 0; attempt < 500 && socket == fake::kNoSocket; ++attempt) {
        socket = fake::connectTo(port);
        if (socket == fake::kNoSocket) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(socket, fake::kNoSocket);
    fake::Connection silent(socket);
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
        shutDown = fake::peerHasEnded(silent.socket(), 10);
    }
    ASSERT_TRUE(shutDown);
    EXPECT_EQ(silent.readToEnd(), "");
    ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(connectionStats.snapshot().inServiceNow, 0u);
}

}  // namespace
