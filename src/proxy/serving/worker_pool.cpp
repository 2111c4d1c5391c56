#include "proxy/serving/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <system_error>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/kernel_copy.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "proxy/console.h"

namespace {

// Every live pool, for wakeWorkerPools. Taken before a pool's own lock.
std::mutex poolsLock;
std::set<WorkerPool*> livePools;  // guarded by poolsLock

// Waits on `condition` until woken or until `deadline` on the monotonic clock;
// returns at once when the deadline has passed.
void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& guard, uint64_t deadline) {
    uint64_t now = monotonicMilliseconds();
    if (now >= deadline) return;
    condition.wait_for(guard, std::chrono::milliseconds(deadline - now));
}

void joinIfStarted(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace

std::unique_ptr<Socket> ConnectionSource::takeWaiting() { return nullptr; }

struct WorkerPool::Worker {
    RelayBuffer buffer;                     // the worker's own, used only on its thread
    std::thread thread;                     // guarded by lock_
    std::condition_variable wake;           // standby or waiting: the lead, a turn, or the stop
    std::mutex serviceLock;                 // taken after lock_, never before it
    PooledConnection* inService = nullptr;  // guarded by serviceLock
    uint64_t idleSince = 0;                 // worker's thread only (set before it starts)
    bool bufferInUse = false;               // worker's thread only: pages touched since the last release
    bool foundNoneWaiting = false;          // worker's thread only: its last look at the source found none

    bool idleTimeOver() const { return monotonicMilliseconds() >= idleSince + kWorkerIdleMs; }
};

namespace {

// An idle worker that stays keeps its buffer but gives its pages back, and
// closes its thread's pipes, so that a quiet pool is back to its idle figures.
// Runs on the worker's own thread.
void releaseIdleBuffer(RelayBuffer& buffer, bool& inUse) {
    if (!inUse) return;
    releasePages(buffer.data(), buffer.size());
    releaseThreadPipes();
    inUse = false;
}

}  // namespace

WorkerPool::WorkerPool(ConnectionSource& source, ConnectionFactory factory, size_t maxWorkers)
    : source_(source), factory_(std::move(factory)), maxWorkers_(maxWorkers) {
    std::lock_guard<std::mutex> guard(poolsLock);
    livePools.insert(this);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(poolsLock);
        livePools.erase(this);
    }
    if (!stopped_) stop();
    {
        std::unique_lock<std::mutex> guard(lock_);
        while (!workers_.empty()) changed_.wait(guard);
    }
    joinGone();
}

void WorkerPool::start() {
    std::lock_guard<std::mutex> guard(lock_);
    while (workers_.size() < std::min(kReserveWorkers, maxWorkers_)) {
        size_t before = workers_.size();
        startWorker();
        if (workers_.size() == before) break;
    }
    if (workers_.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void WorkerPool::waitForStop(const std::function<bool()>& stopping) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping() && !workers_.empty()) changed_.wait(guard);
}

// A new idle worker, with its buffer. The thread starts under the lock, so it
// finds itself in the list. An error line names what was missing; the pool
// goes on with the workers it has.
void WorkerPool::startWorker() {
    try {
        auto worker = std::make_unique<Worker>();
        worker->buffer.resize(kRelayBufferSize);
        worker->idleSince = monotonicMilliseconds();
        worker->thread = std::thread(&WorkerPool::work, this, std::ref(*worker));
        workers_.push_back(std::move(worker));
        ++started_;
    } catch (const std::bad_alloc&) {
        printLine("Error: WorkerPool.serve() Out of memory.");
    } catch (const std::system_error& error) {
        printLine(std::string("Error: WorkerPool.serve() Cannot start a thread. ") + error.what() + ".");
    }
}

// An idle worker takes the lead when it is free, else the standby's place
// when that is free, else waits for a turn.
void WorkerPool::work(Worker& worker) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (!leading_) {
            if (!lead(worker, guard)) break;
        } else if (!standby_) {
            standBy(worker, guard);
        } else if (!waitForATurn(worker, guard)) {
            break;
        }
    }
    std::thread before = retire(worker);  // `worker` is gone from here on
    guard.unlock();
    returnFreeMemory();
    joinIfStarted(before);
}

// Waits at the source and serves what it takes. First a take without a wait:
// the next client of a busy one is often there already. False when the source
// has ended.
bool WorkerPool::lead(Worker& worker, std::unique_lock<std::mutex>& guard) {
    leading_ = true;
    guard.unlock();
    std::unique_ptr<Socket> client;
    bool more = false;
    bool ended = false;
    try {
        // A worker that has just looked at the source goes straight to the wait.
        if (!worker.foundNoneWaiting) client = source_.take();
        worker.foundNoneWaiting = false;
        if (!client && source_.wait(static_cast<int>(kWorkerIdleMs))) client = source_.take();
        if (client) more = source_.more();
    } catch (const std::bad_alloc&) {
        printLine("Error: WorkerPool.serve() Out of memory.");
    } catch (...) {
        ended = true;  // closed by the stop, or failed for good
    }
    if (!client && !ended && worker.idleTimeOver()) releaseIdleBuffer(worker.buffer, worker.bufferInUse);
    guard.lock();
    leading_ = false;
    if (ended) {
        wakeStandby();
        return false;
    }
    if (!client) return true;
    ++taken_;
    leadFreeSince_ = monotonicMilliseconds();
    takeOverNow_ = more;
    // Without a standby, a worker waiting for a turn must take its place.
    if (more || standbyAsleep_ || !standby_) wakeStandby();
    serve(worker, std::move(client), guard);
    return true;
}

// Watches the lead: takes it once it has been free for kTakeOverMs, or at
// once when more connections wait. While the leader takes connections the
// standby looks every kTakeOverMs, so no take has to wake it; after a quiet
// kTakeOverMs it sleeps until the next take.
void WorkerPool::standBy(Worker& worker, std::unique_lock<std::mutex>& guard) {
    standby_ = &worker;
    uint64_t seen = taken_;
    while (!stopping_) {
        if (!leading_) {
            uint64_t due = leadFreeSince_ + kTakeOverMs;
            if (takeOverNow_ || monotonicMilliseconds() >= due) break;
            waitUntil(worker.wake, guard, due);
        } else if (taken_ != seen) {
            seen = taken_;
            waitUntil(worker.wake, guard, monotonicMilliseconds() + kTakeOverMs);
        } else {
            standbyAsleep_ = true;
            if (worker.bufferInUse) {
                waitUntil(worker.wake, guard, worker.idleSince + kWorkerIdleMs);
            } else {
                worker.wake.wait(guard);
            }
            standbyAsleep_ = false;
            seen = taken_;
            if (worker.bufferInUse && worker.idleTimeOver()) {
                guard.unlock();  // the pool is not held across a system call
                releaseIdleBuffer(worker.buffer, worker.bufferInUse);
                guard.lock();
            }
        }
    }
    takeOverNow_ = false;
    standby_ = nullptr;
    if (!waiting_.empty()) waiting_.back()->wake.notify_one();  // the next standby
}

// Until the standby's place is free, the stop, or the end of the idle time.
// False when the worker is to go.
bool WorkerPool::waitForATurn(Worker& worker, std::unique_lock<std::mutex>& guard) {
    waiting_.push_back(&worker);
    bool stays = true;
    while (!stopping_ && standby_) {
        if (shouldRetire(worker)) {
            stays = false;
            break;
        }
        if (workers_.size() > kReserveWorkers) {
            waitUntil(worker.wake, guard, worker.idleSince + kWorkerIdleMs);
        } else {
            worker.wake.wait(guard);
        }
    }
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &worker));
    return stays;
}

// Wakes the standby, or the worker that would take its place.
void WorkerPool::wakeStandby() {
    if (standby_) {
        standby_->wake.notify_one();
    } else if (!waiting_.empty()) {
        waiting_.back()->wake.notify_one();
    }
}

// Serves a connection just taken, outside the lock, and then each one that
// waits at the source when it ends; first, when no other worker is left idle,
// starts one. From one connection to the next the worker stays busy, so the
// pool's lock is not taken between them.
void WorkerPool::serve(Worker& worker, std::unique_ptr<Socket> client, std::unique_lock<std::mutex>& guard) {
    ++busy_;
    mostBusy_ = std::max(mostBusy_, busy_);
    if (idleCount() == 0 && workers_.size() < maxWorkers_ && !stopping_) startWorker();
    guard.unlock();
    worker.bufferInUse = true;
    while (client) {
        serveOne(worker, std::move(client));
        client = source_.takeWaiting();
    }
    worker.foundNoneWaiting = true;
    guard.lock();
    --busy_;
    worker.idleSince = monotonicMilliseconds();
    if (stopping_) changed_.notify_all();
}

// The stopping thread finds the connection through `inService` until it is
// over, and shuts it down there once the grace has passed.
void WorkerPool::serveOne(Worker& worker, std::unique_ptr<Socket> client) {
    std::unique_ptr<PooledConnection> connection;
    try {
        connection = factory_(std::move(client), worker.buffer);
    } catch (const std::bad_alloc&) {
        printLine("Error: WorkerPool.serve() Out of memory.");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(worker.serviceLock);
        worker.inService = connection.get();
        if (shuttingDown_) connection->shutDown();
    }
    try {
        connection->serve();
    } catch (const std::exception& error) {
        printLine(std::string("Error: ") + error.what());
    } catch (...) {
        printLine("Error: WorkerPool.work() Unknown error.");
    }
    std::lock_guard<std::mutex> hold(worker.serviceLock);
    worker.inService = nullptr;
}

// A worker waiting for a turn, idle past its time, beyond the reserve.
bool WorkerPool::shouldRetire(const Worker& worker) const {
    return workers_.size() > kReserveWorkers && worker.idleTimeOver();
}

// Takes the worker out of the pool. Its thread ends right after (it touches
// the pool no more once it lets go of the lock) and stays in `lastGone_`
// until someone waits for its end: the next worker to go, or the stop.
// Returns the thread of the one that went before, for the caller to wait for
// once the lock is let go. Each thread that goes waits so for the one before
// it: at most one is on its way out unwaited for, and none once the stop or
// the destructor has waited for the last, when the process may end at once.
std::thread WorkerPool::retire(Worker& worker) {
    std::thread before = std::move(lastGone_);
    lastGone_ = std::move(worker.thread);
    ++retiredCount_;
    workers_.remove_if([&worker](const std::unique_ptr<Worker>& each) { return each.get() == &worker; });
    changed_.notify_all();
    return before;
}

// Waits for the end of the last thread that went, and so of all before it.
// REQUIRES: lock_ not held.
void WorkerPool::joinGone() {
    std::thread last;
    {
        std::lock_guard<std::mutex> guard(lock_);
        last = std::move(lastGone_);
    }
    joinIfStarted(last);
}

bool WorkerPool::stop(uint64_t graceMs) {
    stopped_ = true;
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    for (auto& worker : workers_) worker->wake.notify_all();
    guard.unlock();
    source_.close();
    guard.lock();
    if (!waitForAllToEnd(guard, monotonicMilliseconds() + graceMs)) {
        shuttingDown_ = true;
        for (auto& worker : workers_) {
            std::lock_guard<std::mutex> hold(worker->serviceLock);
            if (worker->inService) worker->inService->shutDown();
        }
        waitForAllToEnd(guard, monotonicMilliseconds() + kShutDownWaitMs);
    }
    guard.unlock();
    joinGone();
    guard.lock();
    return workers_.empty();
}

// True once every worker has gone; false at `deadline`.
bool WorkerPool::waitForAllToEnd(std::unique_lock<std::mutex>& guard, uint64_t deadline) {
    while (!workers_.empty() && monotonicMilliseconds() < deadline) waitUntil(changed_, guard, deadline);
    return workers_.empty();
}

WorkerCounts WorkerPool::counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    WorkerCounts counts;
    counts.workers = workers_.size();
    counts.busy = busy_;
    counts.idle = idleCount();
    counts.mostBusy = mostBusy_;
    counts.startedSinceStart = started_;
    counts.retiredSinceStart = retiredCount_;
    return counts;
}

void WorkerPool::wakeAll() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        changed_.notify_all();
        for (auto& worker : workers_) worker->wake.notify_all();
    }
    source_.wake();
}

WorkerCounts workerPoolCounts() {
    WorkerCounts total;
    std::lock_guard<std::mutex> guard(poolsLock);
    for (const WorkerPool* pool : livePools) {
        WorkerCounts counts = pool->counts();
        total.workers += counts.workers;
        total.busy += counts.busy;
        total.idle += counts.idle;
        total.mostBusy += counts.mostBusy;
        total.startedSinceStart += counts.startedSinceStart;
        total.retiredSinceStart += counts.retiredSinceStart;
    }
    return total;
}

void wakeWorkerPools() {
    std::lock_guard<std::mutex> guard(poolsLock);
    for (WorkerPool* pool : livePools) pool->wakeAll();
}
