// Stop requests on POSIX systems: SIGTERM and SIGINT are blocked in the
// calling thread, and so in every thread started later, and taken by a
// watcher thread with sigwait. No signal handler runs, so the stop is an
// ordinary call on an ordinary thread.
#include "platform/stop_requests.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/process_end.h"

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void takeStopSignals(sigset_t signals, StopRequestHandler onStop, StopUnderWay stopping) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (stopping()) endProcess(128 + signal);
        onStop(0);
    }
}

}  // namespace

void watchStopRequests(StopRequestHandler onStop, StopUnderWay stopping) {
    sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(takeStopSignals, signals, onStop, stopping).detach();
}
