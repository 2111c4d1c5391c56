// The end of the process at once, from the main thread, while other threads
// are in the middle of the heap: it ends, with its status. (A normal exit
// would run the libraries' clean-up, which on Windows can wait for good on the
// heap's lock held by one of the threads it ended.)
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// Far beyond the few milliseconds an end takes; only a hang reaches it.
constexpr int kEndLimitMs = 30000;

// A hang comes in some of the runs only: enough of them to meet it.
TEST(ProcessEndTest, EndsWithItsStatusWhileOtherThreadsAllocate) {
    for (int run = 0; run < 10; ++run) {
        fake::ChildProcess child({TOVIX_PROCESS_END_CHILD, "7"}, fake::currentEnvironment());
        EXPECT_EQ(child.waitForExit(kEndLimitMs), 7) << "run " << run << " (-1: still running after the limit)";
    }
}

}  // namespace
