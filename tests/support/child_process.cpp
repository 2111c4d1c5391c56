// What ChildProcess does alike on both systems, over its system's own calls.
#include "support/child_process.h"

#include <chrono>
#include <thread>

namespace fake {

int ChildProcess::waitForExit(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = exitStatus();
        if (status >= 0 || std::chrono::steady_clock::now() >= deadline) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace fake
