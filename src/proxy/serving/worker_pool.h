// The workers that serve accepted connections side by side, each on the
// thread that accepted it, with no hand-over between threads. A worker that
// has finished a connection takes the next one waiting at the source itself,
// so that under load connections go from the backlog to the free workers with
// no other thread woken and no lock of the pool taken. One idle worker
// at a time, the leader, waits at the source; it takes a connection and
// serves it. A second, the standby, takes the lead only when the lead stays
// free for kTakeOverMs, or at once when more connections wait: so one client
// after another is served by the worker that just finished, which finds the
// next connection waiting, and no other thread is woken for it. The other idle
// workers wait for a turn as standby. A worker that takes the last idle one's
// place starts a new one, up to the pool's most workers; while all are busy
// nobody accepts, so later clients wait in the listen backlog. A worker keeps
// its thread and its relay buffer from one connection to the next; one idle
// for kWorkerIdleMs goes, with its buffer, while more than kReserveWorkers
// remain (the leader and the standby stay, and give their buffers' pages
// back to the system after that time). At the stop, the source is closed,
// idle workers go at once and connections in service get their grace
// (kStopGraceMs, less when the system limits the stop) to end; then their
// sockets are shut down. The threads of workers that went are waited for,
// by the next to go and at the stop. The pool's state is guarded by
// `WorkerPool::lock_`; start, waitForStop and stop are for the thread that
// owns the pool, the rest is safe on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/relaying/relay.h"

class Socket;

// Connections in service at once, at most.
constexpr size_t kMaxWorkers = 256;
// Idle workers kept, with their buffers, however long they stay idle.
constexpr size_t kReserveWorkers = 2;
// A worker idle this long goes, unless it is one of the reserve.
constexpr uint64_t kWorkerIdleMs = 30000;
// A connection comes while the leader serves the one before: the standby takes
// the lead after this long, unless the leader is back first.
constexpr uint64_t kTakeOverMs = 5;
// At the stop, connections in service get this long to end by themselves.
constexpr uint64_t kStopGraceMs = 10000;
// After the grace, connections whose sockets were shut down get this long to
// end before the stop goes on without them.
constexpr uint64_t kShutDownWaitMs = 1000;

// Where the workers take their connections from: the listener. Only the
// pool's leader calls wait, take and more, one call at a time; takeWaiting is
// for any worker, at any time.
class ConnectionSource {
public:
    virtual ~ConnectionSource() = default;
    // Waits until a connection may be waiting, at most `timeoutMs`: true then
    // or once the source is closed; false at the time-out or after wake().
    virtual bool wait(int timeoutMs) = 0;
    // A connection that waits now, or null at once. Throws once the source is
    // closed or has failed for good.
    virtual std::unique_ptr<Socket> take() = 0;
    // Whether another connection waits now.
    virtual bool more() = 0;
    // A connection that waits now, for a worker that has just finished one;
    // null at once when none waits, and on any failure, which it leaves to the
    // leader's take to report. Never throws.
    virtual std::unique_ptr<Socket> takeWaiting();
    // Makes a wait under way return soon, if the source can. Safe on any thread.
    virtual void wake() {}
    // Ends every wait and take, under way and later. Safe on any thread.
    virtual void close() = 0;
};

// One accepted connection as a worker serves it.
class PooledConnection {
public:
    virtual ~PooledConnection() = default;
    // Serves the connection to its end, on the worker's thread.
    virtual void serve() = 0;
    // Shuts the connection's sockets down so that serve ends soon. Called from
    // the stopping thread while serve runs.
    virtual void shutDown() = 0;
};

// A copy of the pool's figures.
struct WorkerCounts {
    size_t workers = 0;    // with a thread, busy or idle
    size_t busy = 0;       // serving a connection
    size_t idle = 0;       // leading, standing by or waiting for a turn
    size_t mostBusy = 0;   // busy at once, the most since the start
    uint64_t startedSinceStart = 0;
    uint64_t retiredSinceStart = 0;
};

class WorkerPool {
public:
    // Makes a connection's object, on the worker that accepted it, with the
    // worker's buffer. May throw (out of memory): the client is then closed.
    using ConnectionFactory = std::function<std::unique_ptr<PooledConnection>(std::unique_ptr<Socket>, RelayBuffer&)>;

    WorkerPool(ConnectionSource& source, ConnectionFactory factory, size_t maxWorkers = kMaxWorkers);
    // Stops the pool as stop() does unless it was stopped, then waits until
    // every worker has gone. REQUIRES: stop() returned true, or no worker can
    // be blocked for long.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the reserve of workers, which accept and serve from then on.
    // Throws std::system_error when not one thread can be started.
    void start();
    // Waits until `stopping` returns true (looked at whenever the pool is
    // woken) or until every worker has gone (the source failed).
    void waitForStop(const std::function<bool()>& stopping);
    // Ends the pool: closes the source, so idle workers go at once;
    // connections in service get `graceMs` to end, then are shut down and get
    // kShutDownWaitMs more. True when every worker has gone. Either way the
    // threads of the workers that went have ended when it returns, so the
    // process may end at once without cutting one short.
    bool stop(uint64_t graceMs = kStopGraceMs);

    WorkerCounts counts() const;
    // Wakes every wait of this pool, so that it looks at the stop and the clock again.
    void wakeAll();

private:
    struct Worker;

    // REQUIRES: lock_ held (by `guard`), in each of the following.
    void startWorker();
    void work(Worker& worker);
    bool lead(Worker& worker, std::unique_lock<std::mutex>& guard);
    void standBy(Worker& worker, std::unique_lock<std::mutex>& guard);
    bool waitForATurn(Worker& worker, std::unique_lock<std::mutex>& guard);
    void wakeStandby();
    void serve(Worker& worker, std::unique_ptr<Socket> client, std::unique_lock<std::mutex>& guard);
    bool shouldRetire(const Worker& worker) const;
    // Workers leading, standing by or waiting for a turn: all but the busy.
    size_t idleCount() const { return workers_.size() - busy_; }
    std::thread retire(Worker& worker);
    bool waitForAllToEnd(std::unique_lock<std::mutex>& guard, uint64_t deadline);
    // REQUIRES: lock_ not held (the connection's I/O runs here).
    void serveOne(Worker& worker, std::unique_ptr<Socket> client);
    // REQUIRES: lock_ not held.
    void joinGone();

    ConnectionSource& source_;
    const ConnectionFactory factory_;
    const size_t maxWorkers_;
    mutable std::mutex lock_;
    std::condition_variable changed_;             // a worker went, or a wake
    std::list<std::unique_ptr<Worker>> workers_;  // guarded by lock_
    std::thread lastGone_;                        // guarded by lock_: of the last worker gone, not yet waited for
    bool leading_ = false;                        // guarded by lock_: a worker is at the source
    Worker* standby_ = nullptr;                   // guarded by lock_
    std::vector<Worker*> waiting_;                // guarded by lock_: for a turn, the latest last
    uint64_t taken_ = 0;                          // guarded by lock_: connections the leaders took
    uint64_t leadFreeSince_ = 0;                  // guarded by lock_: the last take
    bool takeOverNow_ = false;                    // guarded by lock_: more connections wait
    bool standbyAsleep_ = false;                  // guarded by lock_: until the next take
    size_t busy_ = 0;                             // guarded by lock_
    size_t mostBusy_ = 0;                         // guarded by lock_
    bool stopping_ = false;                       // guarded by lock_
    std::atomic<bool> shuttingDown_{false};       // set under lock_, read by workers without it
    bool stopped_ = false;                        // owning thread only
    uint64_t started_ = 0;                        // guarded by lock_
    uint64_t retiredCount_ = 0;                   // guarded by lock_
};

// The figures of every live pool added up (the proxy has one), for the status
// page. A new worker starts only when every other is busy, so a pool never
// holds more than max(kReserveWorkers, mostBusy + 1) workers. Safe on any thread.
WorkerCounts workerPoolCounts();

// Wakes the waits of every pool so that they look at the stop flag and at the
// clock again (monotonicMilliseconds, which tests move forward with
// testing_seams::advanceMonotonicClock). Safe on any thread.
void wakeWorkerPools();
