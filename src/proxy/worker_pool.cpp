#include "proxy/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <system_error>

#include "platform/clock.h"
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

}  // namespace

struct WorkerPool::Worker {
    RelayBuffer buffer;                          // the worker's own, used only on its thread
    std::thread thread;                          // guarded by lock_
    std::unique_ptr<PooledConnection> next;      // guarded by lock_: handed over, not yet taken
    PooledConnection* inService = nullptr;       // guarded by lock_
    std::condition_variable wake;                // a connection was handed over, or the stop
    uint64_t idleSince = 0;                      // guarded by lock_
};

WorkerPool::WorkerPool(ConnectionFactory factory, size_t maxWorkers)
    : factory_(std::move(factory)), maxWorkers_(maxWorkers) {
    std::lock_guard<std::mutex> guard(poolsLock);
    livePools.insert(this);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(poolsLock);
        livePools.erase(this);
    }
    if (!stopped_) stop();
    std::unique_lock<std::mutex> guard(lock_);
    while (!workers_.empty()) changed_.wait(guard);
}

bool WorkerPool::waitForFreeWorker(const std::function<bool()>& stopping) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopping()) return false;
        if (!idle_.empty() || workers_.size() < maxWorkers_) return true;
        changed_.wait(guard);
    }
}

void WorkerPool::serve(std::unique_ptr<Socket> client) {
    std::unique_lock<std::mutex> guard(lock_);
    if (idle_.empty()) {
        guard.unlock();
        startWorker(std::move(client));
        return;
    }
    Worker* worker = idle_.back();
    try {
        worker->next = factory_(std::move(client), worker->buffer);
    } catch (const std::bad_alloc&) {
        guard.unlock();
        printLine("Error: WorkerPool.serve() Out of memory.");
        return;
    }
    idle_.pop_back();
    ++busy_;
    worker->wake.notify_one();
}

// A new worker, with its buffer and the connection to begin with. The thread
// starts under the lock, so it finds itself in the list.
void WorkerPool::startWorker(std::unique_ptr<Socket> client) {
    try {
        auto worker = std::make_unique<Worker>();
        worker->buffer.resize(kRelayBufferSize);
        worker->next = factory_(std::move(client), worker->buffer);
        std::lock_guard<std::mutex> guard(lock_);
        worker->thread = std::thread(&WorkerPool::work, this, std::ref(*worker));
        workers_.push_back(std::move(worker));
        ++busy_;
        ++started_;
    } catch (const std::bad_alloc&) {
        printLine("Error: WorkerPool.serve() Out of memory.");
    } catch (const std::system_error& error) {
        printLine(std::string("Error: WorkerPool.serve() Cannot start a thread. ") + error.what() + ".");
    }
}

void WorkerPool::work(Worker& worker) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (worker.next) {
            serveHandedOver(worker, guard);
        } else if (shouldRetire(worker)) {
            break;
        } else {
            waitWhileIdle(worker, guard);
        }
    }
    retire(worker);  // `worker` is gone from here on
    guard.unlock();
    returnFreeMemory();
}

// Serves the connection handed over, outside the lock; the stopping thread
// finds it through `inService` until it is over.
void WorkerPool::serveHandedOver(Worker& worker, std::unique_lock<std::mutex>& guard) {
    std::unique_ptr<PooledConnection> connection = std::move(worker.next);
    worker.inService = connection.get();
    if (shuttingDown_) connection->shutDown();
    guard.unlock();
    try {
        connection->serve();
    } catch (const std::exception& error) {
        printLine(std::string("Error: ") + error.what());
    } catch (...) {
        printLine("Error: WorkerPool.work() Unknown error.");
    }
    guard.lock();
    worker.inService = nullptr;
    guard.unlock();
    connection.reset();
    guard.lock();
    --busy_;
    worker.idleSince = monotonicMilliseconds();
    idle_.push_back(&worker);
    changed_.notify_all();
}

bool WorkerPool::shouldRetire(const Worker& worker) const {
    if (stopping_) return true;
    return workers_.size() > kReserveWorkers && monotonicMilliseconds() >= worker.idleSince + kWorkerIdleMs;
}

// Until a connection is handed over, the stop, or the end of the idle time (a
// worker of the reserve waits without one).
void WorkerPool::waitWhileIdle(Worker& worker, std::unique_lock<std::mutex>& guard) {
    uint64_t deadline = worker.idleSince + kWorkerIdleMs;
    if (workers_.size() > kReserveWorkers && monotonicMilliseconds() < deadline) {
        waitUntil(worker.wake, guard, deadline);
    } else {
        worker.wake.wait(guard);
    }
}

// Takes the worker out of the pool. Its thread, detached, ends on its own
// right after (it touches the pool no more once it lets go of the lock), so
// its stack goes back at once, not when the next connection comes.
// REQUIRES: lock_ held.
void WorkerPool::retire(Worker& worker) {
    idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
    worker.thread.detach();
    ++retiredCount_;
    workers_.remove_if([&worker](const std::unique_ptr<Worker>& each) { return each.get() == &worker; });
    changed_.notify_all();
}

bool WorkerPool::stop() {
    stopped_ = true;
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    if (!waitForAllToEnd(guard, monotonicMilliseconds() + kStopGraceMs)) {
        shuttingDown_ = true;
        for (auto& worker : workers_) {
            if (worker->inService) worker->inService->shutDown();
        }
        waitForAllToEnd(guard, monotonicMilliseconds() + kShutDownWaitMs);
    }
    return workers_.empty();
}

// True once every worker has gone; false at `deadline`. REQUIRES: lock_ held.
bool WorkerPool::waitForAllToEnd(std::unique_lock<std::mutex>& guard, uint64_t deadline) {
    while (!workers_.empty() && monotonicMilliseconds() < deadline) waitUntil(changed_, guard, deadline);
    return workers_.empty();
}

WorkerCounts WorkerPool::counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    WorkerCounts counts;
    counts.workers = workers_.size();
    counts.busy = busy_;
    counts.startedSinceStart = started_;
    counts.retiredSinceStart = retiredCount_;
    return counts;
}

void WorkerPool::wakeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    changed_.notify_all();
    for (auto& worker : workers_) worker->wake.notify_all();
}

void wakeWorkerPools() {
    std::lock_guard<std::mutex> guard(poolsLock);
    for (WorkerPool* pool : livePools) pool->wakeAll();
}
