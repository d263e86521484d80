// The web view's GTK 3 drag signals, turned into the shell's drop handling.
// A drag that carries files ("text/uri-list") is taken from WebKit, whose
// own handling would let the view open the dropped file; the drag's URIs are
// fetched once per entry for the hover and again for the drop. Any other
// drag (text dragged inside the page) is left to WebKit.
#pragma once

#include "shell/gtk_handles.hpp"

#include <functional>
#include <string>
#include <vector>

namespace qm::shell {

// Local file paths of a URI list ("file:///..."), in order; other URIs are
// skipped.
std::vector<std::string> paths_of(const std::vector<std::string>& uris);

class DragSignals {
public:
    // What a file drag over the view does, with its URIs.
    struct Handlers {
        std::function<void(const std::vector<std::string>& uris)> hovered;
        std::function<void()> left;
        std::function<void(const std::vector<std::string>& uris)> dropped;
    };

    explicit DragSignals(Handlers handlers) : m_handlers(std::move(handlers)) {}
    DragSignals(const DragSignals&) = delete;
    DragSignals& operator=(const DragSignals&) = delete;

    // Connects the view's drag signals to this object, which must outlive
    // them; their ids go to `connected` for the owner to disconnect.
    void connect(GtkWidget* view, SignalConnections& connected);

private:
    static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              guint time, gpointer self);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
    static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                            gpointer self);
    static void on_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* data, guint info, guint time, gpointer self);

    Handlers m_handlers;
    bool m_data_requested = false; // for the hover of the current entry
    bool m_dropping = false;
};

} // namespace qm::shell
