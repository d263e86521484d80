// The order of the three file-drop events. GTK 3 tells a destination
// "drag-leave" right before "drag-drop", so a leave cannot be reported at
// once: it is reported from an idle callback, which a drop arriving first
// cancels. A hover is reported once per entry of the drag into the window.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glib.h>

namespace qm::shell {

class DropTracker {
public:
    using PathsHandler = std::function<void(const std::vector<std::string>&)>;

    struct Handlers {
        PathsHandler hover;              // file-drop-hover
        PathsHandler drop;               // file-drop
        std::function<void()> cancelled; // file-drop-cancelled
    };

    explicit DropTracker(Handlers handlers);
    ~DropTracker(); // removes a pending leave report
    DropTracker(const DropTracker&) = delete;
    DropTracker& operator=(const DropTracker&) = delete;

    // The paths of a drag over the window became known.
    void hovered(const std::vector<std::string>& paths);
    // The drag left the window (or is about to drop: see above).
    void left();
    // Files were dropped: any pending leave report is withdrawn.
    void dropped(const std::vector<std::string>& paths);

    // True while a hover was reported and no leave or drop has followed.
    bool hovering() const { return m_hovering; }
    bool leave_pending() const { return m_leave_source != 0; }

private:
    static gboolean report_leave(gpointer self);
    void cancel_pending_leave();

    Handlers m_handlers;
    bool m_hovering = false;
    guint m_leave_source = 0;
};

} // namespace qm::shell
