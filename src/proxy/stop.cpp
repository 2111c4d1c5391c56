/*
 * Routes every stop request through requestStop, which sets global.quit, closes the registered
 * listener and wakes the worker pools; SIGTERM and SIGINT reach it only through a detached thread
 * waiting in sigwait.
 */
#include "proxy/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/net.h"
#include "proxy/global.h"
#include "proxy/worker_pool.h"

namespace {

std::mutex stopLock;
// Null when no ListenerForStop lives; the lock keeps its destructor from racing a close.
Socket* stopListener = nullptr;  // guarded by stopLock

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void takeStopSignals(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        // A repeated signal, such as SIGTERM (15), exits at once with status 143, skipping the
        // grace.
        if (stopRequested()) _exit(128 + signal);
        requestStop();
    }
}

}  // namespace

void requestStop() {
    global.quit = true;
    {
        std::lock_guard<std::mutex> guard(stopLock);
        if (stopListener) stopListener->close();
    }
    wakeWorkerPools();
}

bool stopRequested() { return global.quit; }

ListenerForStop::ListenerForStop(Socket& listener) {
    std::lock_guard<std::mutex> guard(stopLock);
    stopListener = &listener;
}

ListenerForStop::~ListenerForStop() {
    std::lock_guard<std::mutex> guard(stopLock);
    stopListener = nullptr;
}

void watchStopSignals() {
    sigset_t signals = stopSignals();
    // The watcher thread inherits this mask, so these signals reach only sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(takeStopSignals, signals).detach();
}
