// parallel_for: runs body(i) for i in [0, count) on up to one thread per core.
// Indices are handed out in increasing order; the body must make its result
// independent of which thread runs which index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

template <typename Body>
void parallel_for(std::size_t count, Body&& body) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min(cores, count);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) body(i);
    };
    if (workers <= 1) {
        run();
        return;
    }
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(run);
    } catch (const std::system_error&) {
        // No thread could be started: the calling thread does the rest alone.
    }
    run();
}

} // namespace qm
