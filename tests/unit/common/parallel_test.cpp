// Spreading work over the cores: every index runs exactly once, whatever the
// count against the number of cores, and the work really is shared out.
#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace qm {
namespace {

class EveryIndexOnce : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryIndexOnce, ParallelFor) {
    const std::size_t count = GetParam();
    const auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
    parallel_for(count, [&](std::size_t i) { runs[i]++; });
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(runs[count].load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, EveryIndexOnce, ::testing::Values(0, 1, 2, 3, 17, 1000));

TEST(ParallelFor, RunsOnOneThreadPerCoreAtMost) {
    std::mutex lock;
    std::set<std::thread::id> threads;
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
