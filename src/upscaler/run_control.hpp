// One running upscale job's link to whoever started it: progress goes out as
// it happens, and a cancel request comes in. The engines look at it only at
// their natural stopping points (between tiles or strips, between batch
// items, while waiting for the neural program), so a cancel takes effect
// within one strip of work.
//
// Progress is reported as events, each a name and a JSON payload:
//   "upscale-progress" {"stage", "percent", "file", "index", "total"}
//       stage: "gpu" (the neural program's own percentage), "cpu" (tiles
//       done), "saving" (the enlarged image is written), "fitting" (fit to
//       the target and encode), "done"; percent 0–100 of the current image,
//       never falling within one image; index/total place it in a batch
//       (0 and 1 for a single image).
//   "batch-item" {"index", "total", "file", "result"}: one batch entry as it
//       finishes, with its result record (success, error, …).
// Thread-safe: tile workers report from several threads at once; events
// leave in the order they were accepted.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::upscaler {

// The error text of a job that was cancelled; the page shows it as such.
inline constexpr std::string_view cancelled_text = "cancelled";

class RunControl {
public:
    using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json&)>;

    RunControl() = default;
    explicit RunControl(EventSink sink) : m_sink(std::move(sink)) {}
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Asks the job to stop. Any thread, any number of times.
    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }

    // Which image of how many the following reports are about, by its path.
    void begin_item(std::size_t index, std::size_t total, std::string file);
    // The current image reached `percent` (clamped to 0–100, never lower than
    // before within the image) in `stage`. Only changes of a whole percent or
    // of the stage are sent on.
    void report(std::string_view stage, double percent);
    // One batch entry finished, with its result record as JSON.
    void item_finished(const nlohmann::ordered_json& result);

private:
    void send(std::string_view name, const nlohmann::ordered_json& payload);

    EventSink m_sink;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_lock;
    std::size_t m_index = 0;
    std::size_t m_total = 1;
    std::string m_file;
    std::string m_stage;
    int m_percent = -1;
};

// The jobs running at one time, so one request can cancel them all. Jobs
// enter for their run time through the guard. Thread-safe.
class RunBoard {
public:
    class Entry {
    public:
        Entry(RunBoard& board, std::shared_ptr<RunControl> control);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        RunControl& control() const { return *m_control; }

    private:
        RunBoard& m_board;
        std::shared_ptr<RunControl> m_control;
    };

    // Cancels every job running now; returns how many there were.
    std::size_t cancel_all();
    std::size_t running() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<RunControl>> m_running;
};

// The percent of a stage mapped into the image's whole run: the engines'
// share ends at 80 (CPU tiles) or 90 (the neural program, writing the
// enlarged image), fitting and encoding take the rest. Pure.
double overall_percent(std::string_view stage, double stage_percent);

} // namespace qm::upscaler
