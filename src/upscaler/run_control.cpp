#include "upscaler/run_control.hpp"

#include <algorithm>
#include <cmath>

namespace qm::upscaler {

void RunControl::begin_item(std::size_t index, std::size_t total, std::string file) {
    std::lock_guard lock(m_lock);
    m_index = index;
    m_total = total;
    m_file = std::move(file);
    m_stage.clear();
    m_percent = -1;
}

void RunControl::report(std::string_view stage, double percent) {
    if (!m_sink)
        return;
    const double bounded = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
    std::lock_guard lock(m_lock);
    const int whole = std::max(m_percent, static_cast<int>(bounded));
    if (whole == m_percent && stage == m_stage)
        return;
    m_percent = whole;
    m_stage = stage;
    nlohmann::ordered_json payload;
    payload["stage"] = m_stage;
    payload["percent"] = m_percent;
    payload["file"] = m_file;
    payload["index"] = m_index;
    payload["total"] = m_total;
    send("upscale-progress", payload);
}

void RunControl::item_finished(const nlohmann::ordered_json& result) {
    if (!m_sink)
        return;
    std::lock_guard lock(m_lock);
    nlohmann::ordered_json payload;
    payload["index"] = m_index;
    payload["total"] = m_total;
    payload["file"] = m_file;
    payload["result"] = result;
    send("batch-item", payload);
}

void RunControl::send(std::string_view name, const nlohmann::ordered_json& payload) {
    try {
        m_sink(name, payload);
    } catch (...) {
        // A report that cannot be delivered must not end the job.
    }
}

RunBoard::Entry::Entry(RunBoard& board, std::shared_ptr<RunControl> control)
    : m_board(board), m_control(std::move(control)) {
    std::lock_guard lock(m_board.m_lock);
    m_board.m_running.push_back(m_control);
}

RunBoard::Entry::~Entry() {
    std::lock_guard lock(m_board.m_lock);
    auto& list = m_board.m_running;
    list.erase(std::remove(list.begin(), list.end(), m_control), list.end());
}

std::size_t RunBoard::cancel_all() {
    std::lock_guard lock(m_lock);
    for (auto& control : m_running)
        control->cancel();
    return m_running.size();
}

std::size_t RunBoard::running() const {
    std::lock_guard lock(m_lock);
    return m_running.size();
}

double overall_percent(std::string_view stage, double stage_percent) {
    const double p = std::isfinite(stage_percent) ? std::clamp(stage_percent, 0.0, 100.0) : 0.0;
    if (stage == "cpu")
        return p * 0.8;
    if (stage == "gpu")
        return p * 0.9;
    if (stage == "saving")
        return 80.0 + p * 0.1;
    if (stage == "fitting")
        return 90.0 + p * 0.1;
    if (stage == "done")
        return 100.0;
    return p;
}

} // namespace qm::upscaler
