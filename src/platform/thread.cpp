#include "platform/thread.h"

#include <system_error>

#include "platform/errors.h"

Thread::~Thread() {
    // A thread object must not be destroyed while its body runs: callers wait
    // first. Detach as the last resort rather than abort the process.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void Thread::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        throw ThreadError(std::string("Thread.start() ") + error.what() + ".");
    }
}

void Thread::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        throw ThreadError("Thread.join() A thread cannot wait for itself.");
    }
    thread_.join();
}
