// The end of the process at once, from the main thread, while other threads
// are in the middle of the heap: it ends, with its status. (A normal exit
// would run the libraries' clean-up, which on Windows can wait for good on the
// heap's lock held by one of the threads it ended.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace {

// Far beyond the few milliseconds an end takes; only a hang reaches it.
constexpr auto kEndLimit = std::chrono::seconds(30);

int waitForExit(fake::ChildProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    for (;;) {
        int status = child.exitStatus();
        if (status >= 0 || std::chrono::steady_clock::now() >= deadline) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A hang comes in some of the runs only: enough of them to meet it.
TEST(ProcessEndTest, EndsWithItsStatusWhileOtherThreadsAllocate) {
    for (int run = 0; run < 10; ++run) {
        fake::ChildProcess child({TOVIX_PROCESS_END_CHILD, "7"}, fake::currentEnvironment());
        EXPECT_EQ(waitForExit(child), 7) << "run " << run << " (-1: still running after the limit)";
    }
}

}  // namespace
