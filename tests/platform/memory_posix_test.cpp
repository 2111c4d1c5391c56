#include "platform/memory.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace {

// The C library sets its heap up on the first call into it: it marks the heap
// ready, asks the system for random bytes (getrandom), then makes the heap's
// lists. A trim on another thread in between walks null lists. Where malloc is
// another allocator's (the sanitizers'), the first call into the C library's
// heap is returnFreeMemory, on workers that go at the same moment. To hold that
// moment open, the first caller's getrandom is trapped (seccomp) and held in
// the SIGSYS handler until the second caller has started, and a while more.
std::atomic<bool> firstCallerHeld{false};
std::atomic<bool> firstCallerDone{false};
std::atomic<bool> secondCallerStarted{false};

// Only async-signal-safe calls here: the handler runs inside the C library.
void holdGetrandom(int, siginfo_t*, void* context) {
    firstCallerHeld = true;
    const timespec tick{0, 1000000};
    while (!secondCallerStarted) nanosleep(&tick, nullptr);
    // The second caller needs only a few instructions to reach the heap; the
    // hold is generous so that a loaded machine still shows the race.
    const timespec margin{0, 200000000};
    nanosleep(&margin, nullptr);
    // The call fails as on a system without getrandom; the library has a fallback.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Traps every getrandom of the calling thread (only of it) into holdGetrandom.
bool trapGetrandomOnThisThread() {
    struct sigaction action {};
    action.sa_sigaction = holdGetrandom;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Two threads return free memory for the first time at once, the first held
// inside the heap's set-up. Ends the process: status 0 when both calls came back.
[[noreturn]] void returnFreeMemoryFirstOnTwoThreadsAtOnce() {
    std::thread first([] {
        if (!trapGetrandomOnThisThread()) std::_Exit(2);
        returnFreeMemory();
        firstCallerDone = true;
    });
    // Where the heap was set up before (malloc is the C library's), nothing is held.
    while (!firstCallerHeld && !firstCallerDone) std::this_thread::yield();
    secondCallerStarted = true;
    returnFreeMemory();
    first.join();
    std::_Exit(0);
}

TEST(MemoryTest, ReturnFreeMemoryIsSafeWhenFirstCalledOnSeveralThreadsAtOnce) {
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "no seccomp filters on this system";
    // A new process of this test alone, so that no earlier call set the heap up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(returnFreeMemoryFirstOnTwoThreadsAtOnce(), testing::ExitedWithCode(0), "");
}

}  // namespace
