// Spreading work over the cores: every index runs exactly once, a worker's
// number is never used by two threads at a time, and work that fails stops
// at the first failure and reports it.
#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

// hardware_concurrency may return 0 when the count cannot be determined, so core_count is expected
// to be that value raised to at least 1, never 0.
TEST(CoreCount, IsAtLeastOne) {
    EXPECT_GE(core_count(), 1u);
    EXPECT_EQ(core_count(), std::max(1u, std::thread::hardware_concurrency()));
}

class EveryIndexOnce : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryIndexOnce, ParallelFor) {
    const std::size_t count = GetParam();
    // One slot more than the count catches any call with index == count; the atomics start at
    // zero, and with a count of 0 the single extra slot must stay untouched.
    const auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
    parallel_for(count, [&](std::size_t i) { runs[i]++; });
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(runs[count].load(), 0);
}

TEST_P(EveryIndexOnce, ParallelForUntilFailureWithoutAFailure) {
    const std::size_t count = GetParam();
    const auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
    // Four worker numbers are offered, but only the item index matters here; every call succeeds,
    // so all items must run.
    const auto done = parallel_for_until_failure(4, count, [&](std::size_t, std::size_t i) {
        runs[i]++;
        return Result<void>{};
    });
    EXPECT_TRUE(done.ok());
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(runs[count].load(), 0);
}

// The counts cover no work, fewer items than workers (1 to 3), an uneven count and a long run of
// 1000.
INSTANTIATE_TEST_SUITE_P(Counts, EveryIndexOnce, ::testing::Values(0, 1, 2, 3, 17, 1000));

TEST(ParallelForUntilFailure, AWorkersNumberIsNeverInTwoThreadsAtOnce) {
    constexpr std::size_t workers = 3;
    // One flag per worker number: exchange returns the old value, so reading true means another
    // thread was still inside a call with the same number.
    std::atomic<bool> in_use[workers] = {};
    std::atomic<bool> shared{false};
    std::atomic<bool> out_of_range{false};
    const auto done =
        parallel_for_until_failure(workers, 300, [&](std::size_t worker, std::size_t) {
            // A number beyond the range is recorded and returned early, so in_use is never indexed
            // past its three entries.
            if (worker >= workers) {
                out_of_range = true;
                return Result<void>{};
            }
            if (in_use[worker].exchange(true))
                shared = true;
            // The pause widens the window in which two threads holding one number would overlap
            // and be caught.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            in_use[worker] = false;
            return Result<void>{};
        });
    EXPECT_TRUE(done.ok());
    EXPECT_FALSE(out_of_range.load());
    EXPECT_FALSE(shared.load());
}

TEST(ParallelForUntilFailure, OneWorkerStopsRightAfterTheFirstFailure) {
    // The unguarded vector relies on the single worker making its calls one after another, in
    // index order, as the expected list shows.
    std::vector<std::size_t> ran;
    const auto done = parallel_for_until_failure(1, 100, [&](std::size_t worker, std::size_t i) {
        EXPECT_EQ(worker, 0u);
        ran.push_back(i);
        if (i == 5 || i == 7)
            return Result<void>(make_error("item " + std::to_string(i) + " failed"));
        return Result<void>{};
    });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "item 5 failed");
    // Index 7 would also fail but is never reached: the run stops right after index 5, so exactly
    // 0 to 5 ran and the first failure's text is returned.
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(ParallelForUntilFailure, ManyWorkersReportAFailureAndLeaveTheRestUndone) {
    std::atomic<std::size_t> ran{0};
    // With 100000 items and the failure at index 10, the other workers can finish only what they
    // had already taken, which leaves the count well below the total.
    const auto done = parallel_for_until_failure(4, 100000, [&](std::size_t, std::size_t i) {
        ++ran;
        if (i == 10)
            return Result<void>(make_error("item 10 failed"));
        return Result<void>{};
    });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "item 10 failed");
    // Only the indices already taken when the failure was seen still ran.
    EXPECT_LT(ran.load(), 100000u);
}

TEST(ParallelFor, RunsOnOneThreadPerCoreAtMost) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    // The pause keeps each call busy long enough for several threads to pick up items, so the
    // thread count is actually put to the test.
    parallel_for(200, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace
} // namespace qm
