// The worker pool: tasks that block (as choosers and upscales do) must not
// hold up each other while the ceiling allows another thread; beyond it they
// wait their turn; idle threads are reused; a throwing task does not kill its
// worker.
#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qm::platform::WorkerPool;

// A gate that blocked tasks wait on until the test opens it.
class Gate {
public:
    void wait() { m_future.wait(); }
    void open() { m_promise.set_value(); }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_future{m_promise.get_future().share()};
};

TEST(WorkerPool, BlockedTasksRunSideBySideUpToTheCeiling) {
    Gate gate;
    std::atomic<int> started{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 3; ++i) {
            pool.submit([&] {
                ++started;
                gate.wait();
            });
        }
        // All three are running at once although none has finished: no task
        // queued behind a blocked one.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (started.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(started.load(), 3);
        EXPECT_EQ(pool.thread_count(), 3u);
        EXPECT_EQ(pool.queued_count(), 0u);
        EXPECT_EQ(pool.busy_count(), 3u);
        gate.open();
    }
}

TEST(WorkerPool, TasksBeyondTheCeilingWaitInOrder) {
    Gate gate;
    std::latch first_started(1);
    std::vector<int> order;
    std::mutex order_mutex;
    {
        WorkerPool pool(1);
        pool.submit([&] {
            first_started.count_down();
            gate.wait();
        });
        first_started.wait();
        for (int i = 0; i < 3; ++i) {
            pool.submit([&, i] {
                const std::lock_guard lock(order_mutex);
                order.push_back(i);
            });
        }
        EXPECT_EQ(pool.thread_count(), 1u);
        EXPECT_EQ(pool.queued_count(), 3u);
        gate.open();
    } // the destructor lets the queue drain
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(WorkerPool, IdleThreadsAreReused) {
    WorkerPool pool(8);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> ran;
        auto id = ran.get_future();
        pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
        threads.insert(id.get());
        // Let the worker go idle again before the next task arrives.
        while (pool.busy_count() != 0)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(WorkerPool, AThrowingTaskLeavesItsWorkerAlive) {
    WorkerPool pool(1);
    pool.submit([] { throw std::runtime_error("stray"); });
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(WorkerPool, SharedPoolIsOneObjectAndRoomyEnough) {
    WorkerPool& first = WorkerPool::shared();
    WorkerPool& second = WorkerPool::shared();
    EXPECT_EQ(&first, &second);
    // Two upscales, two open choosers and a batch at once.
    EXPECT_GE(first.max_workers(), 5u);
    std::promise<void> ran;
    first.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
