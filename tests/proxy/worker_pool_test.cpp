// The worker pool with connections of its own making: workers kept and
// reused, spares retired after their idle time, a full pool that waits, a
// connection that cannot be taken, and the stop's grace. The idle time and the
// grace are reached by moving the monotonic clock and waking the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/net.h"
#include "proxy/worker_pool.h"

namespace {

// What the test's connections do: serve until released (or shut down, unless
// told to ignore that), noting the buffers they were given.
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool ignoreShutDown = false;
    int shutDowns = 0;
    int failNextMakes = 0;
    std::set<const char*> buffers;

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
        script_.buffers.insert(buffer_.data());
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

class WorkerPoolTest : public ::testing::Test {
protected:
    WorkerPool::ConnectionFactory factory() {
        return [this](std::unique_ptr<Socket>, RelayBuffer& buffer) -> std::unique_ptr<PooledConnection> {
            std::lock_guard<std::mutex> guard(script_.lock);
            if (script_.failNextMakes > 0 && script_.failNextMakes-- > 0) throw std::bad_alloc();
            return std::make_unique<ScriptedConnection>(script_, buffer);
        };
    }
    static void serveOne(WorkerPool& pool) {
        ASSERT_TRUE(pool.waitForFreeWorker([] { return false; }));
        pool.serve(std::make_unique<Socket>());
    }
    // Waits (bounded) until `ready` holds for the pool's counts.
    template <typename Ready>
    static bool waitForCounts(WorkerPool& pool, Ready ready) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (ready(pool.counts())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ready(pool.counts());
    }
    // Moves the clock past `ms` and wakes the pool until `done` is ready.
    template <typename Future>
    static bool advanceUntilReady(Future& done, uint64_t ms) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            testing_seams::advanceMonotonicClock(ms + 1);
            wakeWorkerPools();
            if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
        }
        return false;
    }

    static int shutDowns(Script& script) {
        std::lock_guard<std::mutex> guard(script.lock);
        return script.shutDowns;
    }

    Script script_;
};

TEST_F(WorkerPoolTest, WorkersAreReusedAndSparesGoAfterTheirIdleTime) {
    WorkerPool pool(factory());
    for (int i = 0; i < 6; ++i) serveOne(pool);
    ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 6; }));
    script_.release();
    ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 0; }));
    // One connection after another: the same kept workers, no new thread.
    for (int i = 0; i < 20; ++i) {
        serveOne(pool);
        ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 0; }));
    }
    WorkerCounts counts = pool.counts();
    EXPECT_EQ(counts.workers, 6u);
    EXPECT_EQ(counts.startedSinceStart, 6u);
    EXPECT_EQ(script_.buffers.size(), 6u);
    // Past the idle time the spares go, down to the reserve.
    testing_seams::advanceMonotonicClock(kWorkerIdleMs + 1);
    wakeWorkerPools();
    ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.workers == kReserveWorkers; }));
    EXPECT_EQ(pool.counts().retiredSinceStart, 6u - kReserveWorkers);
    serveOne(pool);
    EXPECT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 0; }));
    EXPECT_EQ(pool.counts().startedSinceStart, 6u);
}

TEST_F(WorkerPoolTest, AFullPoolWaitsForAFreeWorkerOrTheStop) {
    WorkerPool pool(factory(), 2);
    serveOne(pool);
    serveOne(pool);
    std::atomic<bool> stopping{false};
    auto free = std::async(std::launch::async, [&] { return pool.waitForFreeWorker([&] { return stopping.load(); }); });
    EXPECT_EQ(free.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    script_.release();
    EXPECT_TRUE(free.get());
    // A stop while all are busy ends the wait.
    ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 0; }));
    {
        std::lock_guard<std::mutex> guard(script_.lock);
        script_.released = false;
    }
    serveOne(pool);
    serveOne(pool);
    auto stopped = std::async(std::launch::async, [&] { return pool.waitForFreeWorker([&] { return stopping.load(); }); });
    stopping = true;
    wakeWorkerPools();
    EXPECT_FALSE(stopped.get());
    script_.release();
}

// A connection that cannot be made (out of memory) is dropped with an error
// line; the pool serves the next one as usual.
TEST_F(WorkerPoolTest, AConnectionThatCannotBeTakenEndsAlone) {
    WorkerPool pool(factory());
    script_.release();
    for (int failures : {1, 0}) {
        script_.failNextMakes = failures;
        serveOne(pool);
        ASSERT_TRUE(waitForCounts(pool, [](const WorkerCounts& c) { return c.busy == 0; }));
    }
    EXPECT_EQ(pool.counts().startedSinceStart, 1u);
    EXPECT_EQ(script_.buffers.size(), 1u);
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
        Script script;
        script.ignoreShutDown = c.behaviour == Behaviour::kIgnoresTheShutDown;
        auto pool = std::make_unique<WorkerPool>(
            [&script](std::unique_ptr<Socket>, RelayBuffer& buffer) -> std::unique_ptr<PooledConnection> {
                return std::make_unique<ScriptedConnection>(script, buffer);
            });
        serveOne(*pool);
        serveOne(*pool);
        ASSERT_TRUE(waitForCounts(*pool, [](const WorkerCounts& counts) { return counts.busy == 2; }));
        auto stopped = std::async(std::launch::async, [&] { return pool->stop(); });
        if (c.behaviour == Behaviour::kEndsWithinTheGrace) {
            EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            script.release();
            ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        } else {
            // Past the grace until both are shut down; then those that end
            // at it are given the real wait, the others its end by the clock.
            for (int attempt = 0; attempt < 500 && shutDowns(script) < 2; ++attempt) {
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
