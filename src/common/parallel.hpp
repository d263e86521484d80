// Spreading work over the cores: the one place that decides how many threads
// to start and hands out indices to them.
//   parallel_for: runs body(i) for i in [0, count) on up to one thread per
//     core.
//   parallel_for_until_failure: the same for work that can fail, each thread
//     with a worker number for its own buffers; the first failure stops the
//     hand-out and is the answer.
// Indices are handed out in increasing order; the body must make its result
// independent of which thread runs which index. When no thread can be
// started, the calling thread does the work alone.
#pragma once

#include "common/result.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

// The number of threads worth running at once: one per core, at least one.
inline std::size_t core_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

template <typename Body> void parallel_for(std::size_t count, Body&& body) {
    const std::size_t workers = std::min(core_count(), count);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            body(i);
    };
    if (workers <= 1) {
        run();
        return;
    }
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t t = 1; t < workers; ++t)
            threads.emplace_back(run);
    } catch (const std::system_error&) {
        // No thread could be started: the calling thread does the rest alone.
    }
    run();
}

// Runs body(worker, i) -> Result<void> for i in [0, count), on `workers`
// workers at most (one per core at most, the calling thread among them).
// `worker`, in [0, workers), is the same for every index one worker runs and
// no two workers share it, so it can pick the worker's own buffers. After
// the first failure no further index starts (those running finish); that
// first failure's text is the answer.
template <typename Body>
Result<void> parallel_for_until_failure(std::size_t workers, std::size_t count, Body&& body) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::optional<std::string> failure;
    parallel_for(std::min(workers, count), [&](std::size_t worker) {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            Result<void> done = body(worker, i);
            if (!done) {
                const std::lock_guard lock(failure_lock);
                if (!failure)
                    failure = done.error();
                failed = true;
            }
        }
    });
    if (failure)
        return make_error(std::move(*failure));
    return {};
}

} // namespace qm
