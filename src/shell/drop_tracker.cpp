// DropTracker: one idle source at most, owned by the tracker and removed with
// it, so the callback never runs on a destroyed tracker.
#include "shell/drop_tracker.hpp"

#include <utility>

namespace qm::shell {

DropTracker::DropTracker(Handlers handlers) : m_handlers(std::move(handlers)) {}

DropTracker::~DropTracker() {
    cancel_pending_leave();
}

void DropTracker::hovered(const std::vector<std::string>& paths) {
    // A new entry after a leave that has not been reported yet is the same
    // drag coming back: no cancel in between.
    cancel_pending_leave();
    if (m_hovering)
        return;
    m_hovering = true;
    if (m_handlers.hover)
        m_handlers.hover(paths);
}

void DropTracker::left() {
    if (m_leave_source != 0)
        return;
    m_leave_source =
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &DropTracker::report_leave, this, nullptr);
}

void DropTracker::dropped(const std::vector<std::string>& paths) {
    cancel_pending_leave();
    m_hovering = false;
    if (m_handlers.drop)
        m_handlers.drop(paths);
}

gboolean DropTracker::report_leave(gpointer data) {
    auto* self = static_cast<DropTracker*>(data);
    self->m_leave_source = 0;
    self->m_hovering = false;
    if (self->m_handlers.cancelled)
        self->m_handlers.cancelled();
    return G_SOURCE_REMOVE;
}

void DropTracker::cancel_pending_leave() {
    if (m_leave_source != 0) {
        g_source_remove(m_leave_source);
        m_leave_source = 0;
    }
}

} // namespace qm::shell
