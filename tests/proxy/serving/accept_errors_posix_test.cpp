// A failed accept is never silent and ends nothing but itself: run out of file
// handles (a limit set with prlimit, which only Linux has here), the proxy
// writes an "Error: " line for the accept and serves again once handles are
// free.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/proxy_process.h"

namespace {

const std::string kEmptyReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

// The index of the first standard output line that starts with `prefix` (bounded wait), or -1.
int waitForLineStarting(fake::ProxyProcess& proxy, const std::string& prefix) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto lines = proxy.stdoutLines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(AcceptErrorsTest, RunningOutOfFileHandlesIsAnErrorLineAndServingGoesOn) {
    uint16_t port = fake::unusedPort();
    fake::ProxyProcess proxy({"--nofile=16:16", TOVIX_PROXY_BINARY, std::to_string(port), "localhost:7144"}, {},
                             "/usr/bin/prlimit");
    ASSERT_EQ(proxy.waitForLine("tovix_proxy startup."), 0) << proxy.stderrText();
    // Silent clients hold a handle each in the proxy until it has none left;
    // the ones past that wait in the listen backlog.
    std::vector<std::unique_ptr<fake::Connection>> silent;
    for (int i = 0; i < 24; ++i) silent.push_back(std::make_unique<fake::Connection>(fake::connectTo(port)));
    ASSERT_GE(waitForLineStarting(proxy, "Error: Socket.accept() Too many open files."), 0) << proxy.stdoutText();
    silent.clear();
    EXPECT_EQ(fake::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kEmptyReply);
    EXPECT_EQ(proxy.waitForExit(0), -1);
    EXPECT_EQ(proxy.stderrText(), "");
}

}  // namespace
