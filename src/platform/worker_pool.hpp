// The worker pool that runs the spawned commands. A command occupies its
// worker for its whole run (a chooser waits there for the user, an upscale
// for the external program), so the pool grows a new thread whenever every
// existing one is busy, up to a ceiling, instead of queueing behind a fixed
// small number of threads: two upscales and an open chooser always run side
// by side. Idle threads stay for the next task. Tasks beyond the ceiling wait
// in submission order.
//
// The shared pool is created on first use and never destroyed: when the
// window closes, the process ends even if a task is still running, and no
// destructor may wait for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform {

class WorkerPool {
public:
    using Task = std::function<void()>;

    // At most `max_workers` threads (at least one); none is started before
    // the first task.
    explicit WorkerPool(std::size_t max_workers);
    // Lets the queued and running tasks finish, then joins every thread.
    // Only pools owned by a test are ever destroyed.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands `task` to an idle worker, a new one, or the queue. A task must
    // not throw: what escapes it is swallowed so the worker survives. Any
    // thread; never blocks for long.
    void submit(Task task);

    // Threads started so far, and tasks waiting for one. Any thread.
    std::size_t thread_count() const;
    std::size_t queued_count() const;
    // Tasks submitted and not yet finished. Any thread.
    std::size_t busy_count() const;
    std::size_t max_workers() const { return m_max_workers; }

    // The process-wide pool of the spawned commands, made on first call.
    // Any thread.
    static WorkerPool& shared();
    // Its ceiling: enough for two upscales, two open choosers and a batch at
    // once, and never fewer than the processor count.
    static std::size_t shared_ceiling();

private:
    void run_worker();

    const std::size_t m_max_workers;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;       // threads waiting for a task
    std::size_t m_unfinished = 0; // submitted, not yet finished
    bool m_stopping = false;
};

} // namespace qm::platform
