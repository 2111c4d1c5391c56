// The child of the process-end test: threads that allocate and free without
// a pause, so that one of them holds the heap's lock at almost any moment,
// then the end of the process with the status given as its one argument.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_end.h"

namespace {

constexpr int kThreads = 4;
// Rounds of allocation made, all threads together, before the end.
constexpr int kRoundsBeforeTheEnd = 64;

std::atomic<int> rounds{0};

[[noreturn]] void allocateForEver() {
    for (;;) {
        std::vector<std::string> kept;
        for (int i = 0; i < 64; ++i) kept.emplace_back(100, 'x');
        ++rounds;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int status = argc > 1 ? std::atoi(argv[1]) : 0;
    for (int i = 0; i < kThreads; ++i) std::thread(allocateForEver).detach();
    while (rounds.load() < kRoundsBeforeTheEnd) std::this_thread::yield();
    endProcess(status);
}
