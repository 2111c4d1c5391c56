#include "proxy/serving/stop.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/net.h"
#include "platform/stop_requests.h"
#include "proxy/global.h"
#include "proxy/serving/worker_pool.h"

namespace {

std::mutex stopLock;
Socket* stopListener = nullptr;  // guarded by stopLock

// The time limit of the stop request that came with one; 0: none.
std::atomic<uint64_t> stopTimeLimitMs{0};

// What the program needs after the grace and the wait after it: the last
// line and the end of the process.
constexpr uint64_t kEndingMs = 1000;

}  // namespace

void requestStop() {
    global.quit = true;
    {
        std::lock_guard<std::mutex> guard(stopLock);
        if (stopListener) stopListener->close();
    }
    wakeWorkerPools();
}

void requestStopWithin(uint64_t timeLimitMs) {
    if (timeLimitMs > 0) stopTimeLimitMs.store(timeLimitMs);
    requestStop();
}

bool stopRequested() { return global.quit; }

uint64_t stopGraceWithin(uint64_t timeLimitMs) {
    if (timeLimitMs == 0) return kStopGraceMs;
    uint64_t needed = kShutDownWaitMs + kEndingMs;
    return timeLimitMs > needed ? std::min(kStopGraceMs, timeLimitMs - needed) : 0;
}

uint64_t stopGraceMs() { return stopGraceWithin(stopTimeLimitMs.load()); }

ListenerForStop::ListenerForStop(Socket& listener) {
    std::lock_guard<std::mutex> guard(stopLock);
    stopListener = &listener;
}

ListenerForStop::~ListenerForStop() {
    std::lock_guard<std::mutex> guard(stopLock);
    stopListener = nullptr;
}

void watchSystemStopRequests() { watchStopRequests(requestStopWithin, stopRequested); }
