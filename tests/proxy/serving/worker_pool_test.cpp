// The worker pool with a source and connections of its own making: workers
// kept and reused, spares retired after their idle time (but never the
// leader), a full pool that leaves connections waiting, a connection that
// cannot be taken, a source that fails, the stop's grace, and the threads
// of the workers that went, ended by the time the stop returns. The idle
// time and the grace are reached by moving the monotonic clock and waking the
// pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "proxy/serving/worker_pool.h"

namespace {

// Connections queued by the test, as a listener's backlog would hold them.
class QueueSource : public ConnectionSource {
public:
    bool wait(int timeoutMs) override {
        std::unique_lock<std::mutex> guard(lock_);
        uint64_t wakes = wakes_;
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !queue_.empty() || closed_ || wakes_ != wakes; }) &&
               wakes_ == wakes;
    }
    std::unique_ptr<Socket> take() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) throw SocketException("Socket.accept() Closed.", EBADF);
        if (queue_.empty()) return nullptr;
        std::unique_ptr<Socket> next = std::move(queue_.front());
        queue_.pop_front();
        return next;
    }
    bool more() override {
        std::lock_guard<std::mutex> guard(lock_);
        return !queue_.empty();
    }
    std::unique_ptr<Socket> takeWaiting() override {
        try {
            return take();
        } catch (const SocketException&) {
            return nullptr;
        }
    }
    void wake() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++wakes_;
        changed_.notify_all();
    }
    void close() override {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    void push() {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::make_unique<Socket>());
        changed_.notify_one();
    }
    size_t waiting() {
        std::lock_guard<std::mutex> guard(lock_);
        return queue_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Socket>> queue_;  // guarded by lock_
    bool closed_ = false;                         // guarded by lock_
    uint64_t wakes_ = 0;                          // guarded by lock_
};

// Something a worker's thread undoes at its very end, after it has left the
// pool, slowly: a thread still on its way out when the stop returns has not
// counted itself yet.
struct SlowThreadEnd {
    static std::atomic<int> ended;
    ~SlowThreadEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++ended;
    }
};
std::atomic<int> SlowThreadEnd::ended{0};

// What the test's connections do: serve until released (or shut down, unless
// told to ignore that), noting the buffers they were given.
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool ignoreShutDown = false;
    bool slowThreadEnds = false;
    int shutDowns = 0;
    int failNextMakes = 0;
    int served = 0;
    std::set<const char*> buffers;
    const char* lastBuffer = nullptr;

    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

class ScriptedConnection : public PooledConnection {
public:
    ScriptedConnection(Script& script, RelayBuffer& buffer) : script_(script), buffer_(buffer) {}
    void serve() override {
        std::unique_lock<std::mutex> guard(script_.lock);
        if (script_.slowThreadEnds) {
            static thread_local SlowThreadEnd atTheThreadsEnd;
            (void)atTheThreadsEnd;
        }
        script_.buffers.insert(buffer_.data());
        script_.lastBuffer = buffer_.data();
        std::fill(buffer_.begin(), buffer_.end(), 'x');
        ++script_.served;
        script_.changed.wait(guard, [this] { return script_.released || (shutDown_ && !script_.ignoreShutDown); });
    }
    void shutDown() override {
        std::lock_guard<std::mutex> guard(script_.lock);
        shutDown_ = true;
        ++script_.shutDowns;
        script_.changed.notify_all();
    }

private:
    Script& script_;
    RelayBuffer& buffer_;
    bool shutDown_ = false;  // guarded by script_.lock
};

WorkerPool::ConnectionFactory factoryFor(Script& script) {
    return [&script](std::unique_ptr<Socket>, RelayBuffer& buffer) -> std::unique_ptr<PooledConnection> {
        std::lock_guard<std::mutex> guard(script.lock);
        if (script.failNextMakes > 0 && script.failNextMakes-- > 0) throw std::bad_alloc();
        return std::make_unique<ScriptedConnection>(script, buffer);
    };
}

// Waits (bounded) until `ready` holds.
template <typename Ready>
bool waitFor(Ready ready) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Moves the clock past `ms` and wakes the pool until `done` is ready.
template <typename Future>
bool advanceUntilReady(Future& done, uint64_t ms) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        testing_seams::advanceMonotonicClock(ms + 1);
        wakeWorkerPools();
        if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
    }
    return false;
}

class WorkerPoolTest : public ::testing::Test {
protected:
    bool countsReach(WorkerPool& pool, size_t busy, size_t workers) {
        return waitFor([&] {
            WorkerCounts c = pool.counts();
            return c.busy == busy && c.workers == workers;
        });
    }
    int served() {
        std::lock_guard<std::mutex> guard(script_.lock);
        return script_.served;
    }

    QueueSource source_;
    Script script_;
};

TEST_F(WorkerPoolTest, WorkersAreReusedAndSparesGoAfterTheirIdleTime) {
    WorkerPool pool(source_, factoryFor(script_));
    pool.start();
    EXPECT_EQ(pool.counts().workers, kReserveWorkers);
    // Each worker that takes the last accept starts another.
    for (int i = 0; i < 6; ++i) source_.push();
    ASSERT_TRUE(countsReach(pool, 6, 7));
    script_.release();
    ASSERT_TRUE(countsReach(pool, 0, 7));
    // One connection after another: the same kept workers, no new thread.
    for (int i = 0; i < 20; ++i) {
        source_.push();
        ASSERT_TRUE(waitFor([&] { return served() == 7 + i && pool.counts().busy == 0; }));
    }
    EXPECT_EQ(pool.counts().startedSinceStart, 7u);
    EXPECT_LE(script_.buffers.size(), 7u);
    // Past the idle time the spares go, down to the reserve.
    testing_seams::advanceMonotonicClock(kWorkerIdleMs + 1);
    wakeWorkerPools();
    ASSERT_TRUE(countsReach(pool, 0, kReserveWorkers));
    EXPECT_EQ(pool.counts().retiredSinceStart, 7u - kReserveWorkers);
    EXPECT_EQ(pool.counts().mostBusy, 6u);
    source_.push();
    EXPECT_TRUE(waitFor([&] { return served() == 27 && pool.counts().busy == 0; }));
    EXPECT_EQ(pool.counts().startedSinceStart, 7u);
    // A worker that stays gives its buffer's pages back after the idle time:
    // they read as zeros.
    testing_seams::advanceMonotonicClock(kWorkerIdleMs + 1);
    EXPECT_TRUE(waitFor([&] {
        wakeWorkerPools();
        std::lock_guard<std::mutex> guard(script_.lock);
        return script_.lastBuffer[kRelayBufferSize / 2] == 0;
    }));
}

// The leader never goes: connections in service for long never leave later
// ones with nobody to take them.
TEST_F(WorkerPoolTest, TheLeaderStaysWhileTheOthersAreBusy) {
    WorkerPool pool(source_, factoryFor(script_));
    pool.start();
    for (int i = 0; i < 3; ++i) source_.push();
    ASSERT_TRUE(countsReach(pool, 3, 4));
    testing_seams::advanceMonotonicClock(kWorkerIdleMs + 1);
    wakeWorkerPools();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pool.counts().idle, 1u);
    source_.push();
    EXPECT_TRUE(countsReach(pool, 4, 5));
    script_.release();
}

// Bursts of connections are taken by the idle workers, however their roles
// (leader, standby, waiting for a turn) were left by the burst before.
TEST_F(WorkerPoolTest, BurstsAreTakenByTheIdleWorkersWithoutWaitingForTheBusyOnes) {
    WorkerPool pool(source_, factoryFor(script_));
    pool.start();
    for (int burst = 1; burst <= 5; ++burst) {
        // Some at once, some a little apart (within kTakeOverMs).
        for (int i = 0; i < 8; ++i) {
            source_.push();
            if (burst % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(waitFor([&] { return pool.counts().busy == 8; })) << "burst " << burst;
        script_.release();
        ASSERT_TRUE(waitFor([&] { return pool.counts().busy == 0; }));
        std::lock_guard<std::mutex> guard(script_.lock);
        script_.released = false;
    }
    EXPECT_EQ(pool.counts().startedSinceStart, 9u);
    script_.release();
}

TEST_F(WorkerPoolTest, AFullPoolLeavesConnectionsWaitingForAFreeWorker) {
    WorkerPool pool(source_, factoryFor(script_), 2);
    pool.start();
    for (int i = 0; i < 3; ++i) source_.push();
    ASSERT_TRUE(countsReach(pool, 2, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(source_.waiting(), 1u);
    EXPECT_EQ(pool.counts().idle, 0u);
    script_.release();
    EXPECT_TRUE(waitFor([&] { return served() == 3 && pool.counts().busy == 0; }));
    EXPECT_EQ(pool.counts().startedSinceStart, 2u);
}

// A connection that cannot be made (out of memory) is dropped with an error
// line; the pool serves the next one as usual. A source that fails for good
// ends every worker, and the wait for the stop with them.
TEST_F(WorkerPoolTest, AConnectionThatCannotBeTakenEndsAloneAndAFailedSourceEndsThePool) {
    WorkerPool pool(source_, factoryFor(script_));
    pool.start();
    script_.release();
    script_.failNextMakes = 1;
    source_.push();
    source_.push();
    EXPECT_TRUE(waitFor([&] { return served() == 1 && source_.waiting() == 0 && pool.counts().busy == 0; }));
    source_.close();
    auto waited = std::async(std::launch::async, [&] { pool.waitForStop([] { return false; }); });
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pool.counts().workers, 0u);
}

// Workers go after their idle time and at the stop; once the stop returns
// (and the process may end at once) not one of their threads is still on its
// way out.
TEST_F(WorkerPoolTest, TheThreadsOfTheWorkersThatWentHaveEndedWhenTheStopReturns) {
    SlowThreadEnd::ended = 0;
    script_.slowThreadEnds = true;
    WorkerPool pool(source_, factoryFor(script_));
    pool.start();
    for (int i = 0; i < 4; ++i) source_.push();
    ASSERT_TRUE(countsReach(pool, 4, 5));
    script_.release();
    ASSERT_TRUE(countsReach(pool, 0, 5));
    testing_seams::advanceMonotonicClock(kWorkerIdleMs + 1);
    wakeWorkerPools();
    ASSERT_TRUE(countsReach(pool, 0, kReserveWorkers));
    EXPECT_TRUE(pool.stop());
    EXPECT_EQ(SlowThreadEnd::ended.load(), 4);
}

TEST_F(WorkerPoolTest, TheStopGivesConnectionsTheirGraceThenShutsThemDown) {
    enum class Behaviour { kEndsWithinTheGrace, kEndsAtTheShutDown, kIgnoresTheShutDown };
    const struct Case {
        Behaviour behaviour;
        bool allEnded;
        int shutDowns;
    } cases[] = {
        {Behaviour::kEndsWithinTheGrace, true, 0},
        {Behaviour::kEndsAtTheShutDown, true, 2},
        {Behaviour::kIgnoresTheShutDown, false, 2},
    };
    for (const Case& c : cases) {
        QueueSource source;
        Script script;
        script.ignoreShutDown = c.behaviour == Behaviour::kIgnoresTheShutDown;
        auto pool = std::make_unique<WorkerPool>(source, factoryFor(script));
        pool->start();
        source.push();
        source.push();
        ASSERT_TRUE(countsReach(*pool, 2, 3));
        auto stopped = std::async(std::launch::async, [&] { return pool->stop(); });
        // The idle worker goes at once, with the source closed.
        EXPECT_TRUE(waitFor([&] { return pool->counts().workers == 2; }));
        if (c.behaviour == Behaviour::kEndsWithinTheGrace) {
            EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            script.release();
            ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        } else {
            // Past the grace until both are shut down; then those that end
            // at it are given the real wait, the others its end by the clock.
            auto shutDowns = [&script] {
                std::lock_guard<std::mutex> guard(script.lock);
                return script.shutDowns;
            };
            for (int attempt = 0; attempt < 500 && shutDowns() < 2; ++attempt) {
                testing_seams::advanceMonotonicClock(kStopGraceMs + 1);
                wakeWorkerPools();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (script.ignoreShutDown) {
                ASSERT_TRUE(advanceUntilReady(stopped, kShutDownWaitMs));
            } else {
                ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            }
        }
        EXPECT_EQ(stopped.get(), c.allEnded);
        EXPECT_EQ(script.shutDowns, c.shutDowns);
        script.release();
        pool.reset();
    }
}

}  // namespace
