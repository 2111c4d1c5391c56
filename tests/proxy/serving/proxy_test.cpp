// The built binary, run as a process: command line, exit statuses, console
// lines, local replies, the quit command and relaying to an origin server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "platform/console_output.h"
#include "proxy/serving/worker_pool.h"
#include "support/fake_server.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"

namespace {

const std::string kEmptyReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
// Console lines as the program writes them, each with the console's line end.
std::string consoleText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + kConsoleLineEnd;
    return text;
}

const std::string kUsage = consoleText(
    {"Usage:", "    tovix_proxy <Server port> <PeerCast address>", "Example:", "    tovix_proxy 8080 localhost:7144"});

// Replaces every "ORIGIN" in `text` by "127.0.0.1:<port>".
std::string withOrigin(std::string text, uint16_t port) {
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    for (size_t at; (at = text.find("ORIGIN")) != std::string::npos;) text.replace(at, 6, origin);
    return text;
}

// A figure of the proxy process once it has come down to `expected` (bounded wait).
int settledFigure(fake::ProxyProcess& proxy, int fake::ProcessFigures::*figure, int expected) {
    for (int attempt = 0; attempt < 200 && proxy.figures().*figure > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return proxy.figures().*figure;
}

// Standard error once a whole line has arrived through the pipe (bounded wait):
// the process may have exited before the reader has taken its last bytes.
std::string stderrLine(fake::ProxyProcess& process) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::string text = process.stderrText();
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process.stderrText();
}

TEST(ProxyCommandLineTest, WrongArgumentCountsShowTheUsage) {
    const std::vector<std::vector<std::string>> cases = {{}, {"8080"}, {"8080", "localhost:7144", "x"}};
    for (const auto& args : cases) {
        fake::ProxyProcess process(args);
        EXPECT_EQ(process.waitForExit(), 0);
        EXPECT_EQ(process.waitForLine("    tovix_proxy 8080 localhost:7144"), 3);
        EXPECT_EQ(process.stdoutText(), kUsage);
        EXPECT_EQ(process.stderrText(), "");
    }
}

TEST(ProxyCommandLineTest, ABadPortEndsTheProgramWithStatusOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"+80", "Error: conversion +80"},          {"", "Error: conversion "},
        {" 80", "Error: conversion  80"},          {"-1", "Error: conversion -1"},
        {"65536", "Error: Error: overflow 65536"}, {"4294967296", "Error: Error: overflow 4294967296"},
    };
    for (const auto& [port, error] : cases) {
        fake::ProxyProcess process({port, "localhost:7144"});
        EXPECT_EQ(process.waitForExit(), 1) << port;
        EXPECT_EQ(stderrLine(process), consoleText({error}));
        EXPECT_EQ(process.stdoutText(), "");
    }
}

TEST(ProxyCommandLineTest, APortInUseEndsTheProgramBeforeStartup) {
    fake::Server holder([](fake::Connection&) {});
    fake::ProxyProcess process({std::to_string(holder.port()), "localhost:7144"});
    EXPECT_EQ(process.waitForExit(), 1);
    EXPECT_EQ(stderrLine(process).rfind("Error: ", 0), 0u) << process.stderrText();
    EXPECT_EQ(process.stdoutText(), "");
}

// The listener keeps its port to itself: another program that asks to share
// the address (SO_REUSEADDR, which on Windows would let it take our clients)
// cannot bind it while the proxy runs.
TEST(ProxyCommandLineTest, NoOtherProgramCanBindItsPort) {
    uint16_t port = 0;
    auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port);
    EXPECT_FALSE(fake::bindsSharingTheAddress(port));
    EXPECT_EQ(fake::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kEmptyReply);
}

TEST(ProxyCommandLineTest, LeadingZerosInThePortAreAccepted) {
    uint16_t port = fake::unusedPort();
    fake::ProxyProcess process({"000" + std::to_string(port), "localhost:7144"});
    ASSERT_EQ(process.waitForLine("tovix_proxy startup."), 0);
    EXPECT_EQ(fake::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kEmptyReply);
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    std::string ask(const std::string& request) { return fake::exchange(port_, request); }
    size_t lineCount() { return proxy_->stdoutLines().size(); }
    // Standard output lines from index `from` on, with the client port of each
    // "Incoming from" line cut off.
    std::vector<std::string> linesFrom(size_t from) {
        auto lines = proxy_->stdoutLines();
        std::vector<std::string> tail(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
        for (auto& line : tail) {
            if (line.rfind("Incoming from 127.0.0.1:", 0) == 0) line = "Incoming from 127.0.0.1";
        }
        return tail;
    }
    // linesFrom, once at least `count` lines have arrived from the proxy's pipe
    // (or after a bounded wait).
    std::vector<std::string> waitForLinesFrom(size_t from, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (lineCount() < from + count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return linesFrom(from);
    }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

TEST_F(ProxyTest, AnswersLocalRequestsWithAnEmptyReply) {
    const char* requests[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "GET /index.txt HTTP/1.0\r\nHost: localhost\r\n\r\n",
        "GET /?quit=1 HTTP/1.1\r\n\r\n",
        "POST /form HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
    };
    for (const char* request : requests) {
        size_t from = lineCount();
        EXPECT_EQ(ask(request), kEmptyReply) << request;
        EXPECT_EQ(waitForLinesFrom(from, 1), std::vector<std::string>{"Incoming from 127.0.0.1"}) << request;
    }
    EXPECT_EQ(proxy_->waitForExit(0), -1);
}

TEST_F(ProxyTest, QuitAnswersThenEndsTheProgram) {
    EXPECT_EQ(ask("GET /?quit HTTP/1.1\r\n\r\n"), kEmptyReply);
    EXPECT_EQ(proxy_->waitForExit(), 0);
    EXPECT_GE(proxy_->waitForLine("tovix_proxy terminated."), 0);
    EXPECT_EQ(linesFrom(0), (std::vector<std::string>{"tovix_proxy startup.", "Incoming from 127.0.0.1",
                                                      "tovix_proxy terminated."}));
    EXPECT_EQ(proxy_->stderrText(), "");
}

TEST_F(ProxyTest, RelaysRewrittenRequestsToTheOrigin) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Origin: yes\r\n\r\nhi";
    const std::string bigBody(300000, 'p');
    const std::pair<std::string, std::string> cases[] = {
        {"GET http://ORIGIN/a?b HTTP/1.1\r\nHost: example\r\nUser-Agent: t\r\nConnection: keep-alive\r\n\r\n",
         "GET /a?b HTTP/1.1\r\nHost: example\r\nUser-Agent: t\r\nConnection: close\r\n\r\n"},
        {"GET http://ORIGIN HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"GET /http://ORIGIN/x HTTP/1.1\r\nB: 1\r\nHost: 127.0.0.1:PROXY\r\nA: 2\r\n\r\n",
         "GET /x HTTP/1.1\r\nB: 1\r\nHost: ORIGIN\r\nA: 2\r\nConnection: close\r\n\r\n"},
        {"GET /http://ORIGIN/y HTTP/1.1\r\nhost: localhost\r\n\r\n",
         "GET /y HTTP/1.1\r\nhost: ORIGIN\r\nConnection: close\r\n\r\n"},
        {"POST http://ORIGIN/form HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "POST /form HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"POST http://ORIGIN/big HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + bigBody,
         "POST /big HTTP/1.1\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + bigBody},
    };
    for (const auto& [request, received] : cases) {
        fake::OriginServer origin(answer);
        std::string sent = withOrigin(request, origin.port());
        if (size_t proxy = sent.find("PROXY"); proxy != std::string::npos) sent.replace(proxy, 5, std::to_string(port_));
        EXPECT_EQ(ask(sent), answer);
        EXPECT_EQ(origin.requests(), std::vector<std::string>{withOrigin(received, origin.port())});
    }
}

TEST_F(ProxyTest, RelaysAnAnswerWithoutLengthOnceTheOriginCloses) {
    fake::OriginServer origin("HTTP/1.0 200 OK\r\nServer: fake\r\nX-A: 1\r\n\r\nuntil close");
    EXPECT_EQ(ask(withOrigin("GET http://ORIGIN/ HTTP/1.0\r\n\r\n", origin.port())),
              "HTTP/1.0 200 OK\r\nServer: fake\r\nX-A: 1\r\nContent-Length: 11\r\n\r\nuntil close");
}

// Each of these ends only its own connection, with an error answer naming the
// cause while one can still go (none to a client that left mid-head); the
// console says what it always said, the next client is served as usual and
// the proxy keeps no descriptor or thread.
TEST_F(ProxyTest, FailuresEndOnlyTheirConnection) {
    fake::OriginServer garbled("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
    fake::OriginServer silent("");
    const uint16_t refused = fake::unusedPort();
    const struct Case {
        std::string request;
        std::string line;    // written on standard output besides "Incoming from", if any
        std::string status;  // the answer's status line, if any
    } cases[] = {
        {"GET  / HTTP/1.1\r\n\r\n", "", "HTTP/1.1 400 Bad Request"},
        {"GET / http/1.1\r\n\r\n", "", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "", "HTTP/1.1 400 Bad Request"},
        {std::string(5000, 'a') + "\r\n\r\n", "", "HTTP/1.1 414 URI Too Long"},
        {"GET / HTTP/1.1\r\nHost: cut", "", ""},
        {"GET http://127.0.0.1:70000/ HTTP/1.1\r\n\r\n", "Error: Error: overflow 70000", "HTTP/1.1 400 Bad Request"},
        {"POST http://127.0.0.1:" + std::to_string(refused) + "/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
         "Error: conversion 1x", "HTTP/1.1 400 Bad Request"},
        {"GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n", "Error: ", "HTTP/1.1 502 Bad Gateway"},
        {"GET http://127.0.0.1:" + std::to_string(refused) + "/ HTTP/1.1\r\n\r\n", "", "HTTP/1.1 502 Bad Gateway"},
        {"GET http://127.0.0.1:" + std::to_string(garbled.port()) + "/ HTTP/1.1\r\n\r\n", "",
         "HTTP/1.1 502 Bad Gateway"},
        {"GET http://127.0.0.1:" + std::to_string(silent.port()) + "/ HTTP/1.1\r\n\r\n", "",
         "HTTP/1.1 502 Bad Gateway"},
    };
    {
        // Two connections at once start the workers of the reserve, which
        // stay: a failing connection and the next one may overlap.
        static_assert(kReserveWorkers >= 2);
        fake::Connection idle(fake::connectTo(port_));
        ASSERT_EQ(ask("GET / HTTP/1.1\r\n\r\n"), kEmptyReply);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both workers are idle again
    const fake::ProcessFigures before = proxy_->figures();
    for (const auto& c : cases) {
        const std::string name = c.request.substr(0, 50);
        size_t from = lineCount();
        const std::string answer = fake::exchange(port_, c.request, 10000, fake::Sending::kCloseAfterRequest);
        const std::string head = c.status + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
        EXPECT_EQ(answer.substr(0, c.status.empty() ? 0 : head.size()), c.status.empty() ? "" : head) << name;
        EXPECT_EQ(answer.empty(), c.status.empty()) << name;
        EXPECT_EQ(ask("GET / HTTP/1.1\r\n\r\n"), kEmptyReply) << name;
        const size_t expected = c.line.empty() ? 2 : 3;
        auto lines = waitForLinesFrom(from, expected);
        ASSERT_EQ(lines.size(), expected) << name;
        // The failing connection's error line may come after the next
        // connection's first line: connections are served side by side.
        EXPECT_EQ(lines.front(), "Incoming from 127.0.0.1") << name;
        std::vector<std::string> rest(lines.begin() + 1, lines.end());
        auto errorLine = std::find_if(rest.begin(), rest.end(), [&](const std::string& line) {
            return !c.line.empty() && line.rfind(c.line, 0) == 0;
        });
        EXPECT_EQ(errorLine == rest.end(), c.line.empty()) << name;
        if (errorLine != rest.end()) rest.erase(errorLine);
        EXPECT_EQ(rest, std::vector<std::string>{"Incoming from 127.0.0.1"}) << name;
    }
    // (Not where the system does not count them: wine.)
    if (before.handles >= 0) {
        EXPECT_EQ(settledFigure(*proxy_, &fake::ProcessFigures::handles, before.handles), before.handles);
    }
    // A failing connection, the next one and the next failing one may be in
    // service together, starting one more worker, kept until its idle time.
    EXPECT_LE(settledFigure(*proxy_, &fake::ProcessFigures::threads, before.threads), before.threads + 1);
    EXPECT_EQ(proxy_->stderrText(), "");
}

TEST_F(ProxyTest, ServesClientsSideBySide) {
    fake::OriginServer origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    origin.holdAnswers();
    size_t from = lineCount();
    auto first = std::async(std::launch::async, [&] {
        return ask(withOrigin("GET http://ORIGIN/ HTTP/1.1\r\n\r\n", origin.port()));
    });
    ASSERT_TRUE(origin.waitForRequests(1));
    // The second client is served while the first one's answer is held.
    EXPECT_EQ(ask("GET / HTTP/1.1\r\n\r\n"), kEmptyReply);
    origin.releaseAnswers();
    EXPECT_EQ(first.get(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    EXPECT_EQ(waitForLinesFrom(from, 2),
              (std::vector<std::string>{"Incoming from 127.0.0.1", "Incoming from 127.0.0.1"}));
}

}  // namespace
