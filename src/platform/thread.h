// Threads with an overridable body, started once and waited for without a time
// limit. A thread that waits for its own end is refused with ThreadError.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class Thread {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs `run` on a new thread; ThreadError if it cannot be started.
    void start();
    // Waits until `run` has returned; returns at once when never started or
    // already waited for. ThreadError when called on the thread itself.
    void join();
    // An identity for diagnostics.
    uint32_t identity() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

protected:
    virtual int run() = 0;

private:
    std::thread thread_;
};
