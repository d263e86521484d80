// The growing worker pool: a mutex-guarded queue, a count of idle threads,
// and a new thread whenever a task arrives while none is idle.
#include "platform/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace qm::platform {

WorkerPool::WorkerPool(std::size_t max_workers)
    : m_max_workers(std::max<std::size_t>(1, max_workers)) {}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void WorkerPool::submit(Task task) {
    bool start_thread = false;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        ++m_unfinished;
        // Idle threads already waiting will each take one queued task; only a
        // task beyond them needs a new thread.
        if (m_queue.size() > m_idle && m_threads.size() < m_max_workers) {
            start_thread = true;
            // Counted as idle at once, so a second submit before the thread
            // runs does not start a third for the same task.
            ++m_idle;
            m_threads.emplace_back([this] { run_worker(); });
        }
    }
    if (!start_thread)
        m_wake.notify_one();
}

void WorkerPool::run_worker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping and nothing left
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        --m_idle;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task answers its own failures; a stray exception must not end
            // the worker (and with it the process).
        }
        task = nullptr; // release what the task owned before going idle
        lock.lock();
        ++m_idle;
        --m_unfinished;
    }
}

std::size_t WorkerPool::thread_count() const {
    const std::lock_guard lock(m_mutex);
    return m_threads.size();
}

std::size_t WorkerPool::queued_count() const {
    const std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::size_t WorkerPool::busy_count() const {
    const std::lock_guard lock(m_mutex);
    return m_unfinished;
}

std::size_t WorkerPool::shared_ceiling() {
    return std::max<std::size_t>(8, std::thread::hardware_concurrency());
}

WorkerPool& WorkerPool::shared() {
    // Deliberately leaked: see the header.
    static WorkerPool* const pool = new WorkerPool(shared_ceiling());
    return *pool;
}

} // namespace qm::platform
