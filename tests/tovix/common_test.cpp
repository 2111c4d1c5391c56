// The trace: its line (a UTC time stamp with milliseconds, then the message on
// one line whatever bytes it carries) and its switch in the running proxy. The
// receive thread's steps on standard error are tested in end_to_end_test.cpp.
#include "tovix/common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/console_output.h"
#include "support/fake_server.h"
#include "support/proxy_process.h"

namespace {

std::chrono::system_clock::time_point at(int64_t milliseconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

TEST(TraceLineTest, StampsTheMessageAndKeepsItOnOneLine) {
    struct Case {
        int64_t milliseconds;
        std::string message;
        std::string line;
    } cases[] = {
        {1797483600123, "接続中...", "2026-12-17T05:00:00.123Z 接続中..."},
        {1797483600000, "", "2026-12-17T05:00:00.000Z "},
        {999, "Time: 1/2", "1970-01-01T00:00:00.999Z Time: 1/2"},
        {1797483659007, "ServerThread.run() httpGetRaw error. (2) got \"a\r\nb\"\n",
         "2026-12-17T05:00:59.007Z ServerThread.run() httpGetRaw error. (2) got \"a  b\" "},
    };
    for (const auto& c : cases) EXPECT_EQ(tracing::line(at(c.milliseconds), c.message), c.line);
}

TEST(TraceSwitchTest, OnlyTheValueOneSendsTheTraceToStandardError) {
    struct Case {
        std::vector<std::string> env;
        bool traced;
    } cases[] = {
        {{}, false},
        {{"TOVIX_PROXY_TRACE=1"}, true},
        {{"TOVIX_PROXY_TRACE=0"}, false},
        {{"TOVIX_PROXY_TRACE="}, false},
        {{"TOVIX_PROXY_TRACE=yes"}, false},
    };
    const std::regex invalidRequest(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ServerThread\.run\(\) Invalid HTTP header\.)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
        uint16_t port = 0;
        auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port, c.env);
        fake::exchange(port, "GET  / HTTP/1.0\r\n\r\n");  // two blanks: no form matches
        fake::exchange(port, "GET /?quit HTTP/1.0\r\n\r\n");
        ASSERT_EQ(proxy->waitForExit(), 0);
        if (c.traced) {
            auto lines = proxy->stderrLines();
            ASSERT_EQ(lines.size(), 1u) << proxy->stderrText();
            EXPECT_TRUE(std::regex_match(lines[0], invalidRequest)) << lines[0];
            // The trace's line ends as the console's lines do.
            EXPECT_EQ(proxy->stderrText(), lines[0] + kConsoleLineEnd);
        } else {
            EXPECT_EQ(proxy->stderrText(), "");
        }
        auto lines = proxy->stdoutLines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "tovix_proxy startup.");
        EXPECT_EQ(lines[3], "tovix_proxy terminated.");
    }
}

}  // namespace
