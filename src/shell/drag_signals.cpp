// The view's drag signals: file drags are taken from WebKit and reported
// as hover, leave and drop with their URIs.
#include "shell/drag_signals.hpp"

#include "common/utf8.hpp"

namespace qm::shell {
namespace {

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool is_file_drag(GdkDragContext* context) {
    const GdkAtom wanted = uri_list_atom();
    for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == wanted)
            return true;
    }
    return false;
}

std::vector<std::string> uris_of(GtkSelectionData* data) {
    std::vector<std::string> uris;
    const platform::GStrvPtr list(gtk_selection_data_get_uris(data));
    for (gchar** item = list.get(); item != nullptr && *item != nullptr; ++item)
        uris.emplace_back(*item);
    return uris;
}

} // namespace

std::vector<std::string> paths_of(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        GError* raw_error = nullptr;
        const GCharPtr filename(g_filename_from_uri(uri.c_str(), nullptr, &raw_error));
        const GErrorPtr error(raw_error);
        if (filename)
            paths.push_back(valid_utf8(filename.get()));
    }
    return paths;
}

void DragSignals::connect(GtkWidget* view, SignalConnections& connected) {
    connect_signal(connected, view, "drag-motion", &DragSignals::on_motion, this);
    connect_signal(connected, view, "drag-leave", &DragSignals::on_leave, this);
    connect_signal(connected, view, "drag-drop", &DragSignals::on_drop, this);
    connect_signal(connected, view, "drag-data-received", &DragSignals::on_data_received, this);
}

gboolean DragSignals::on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                gpointer data) {
    if (!is_file_drag(context))
        return FALSE;
    auto* self = static_cast<DragSignals*>(data);
    // WebKit's own handling would let the view open the dropped file.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                : gdk_drag_context_get_suggested_action(context),
                    time);
    if (!self->m_data_requested) {
        self->m_data_requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    return TRUE;
}

void DragSignals::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!is_file_drag(context))
        return;
    auto* self = static_cast<DragSignals*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    self->m_data_requested = false;
    self->m_handlers.left();
}

gboolean DragSignals::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                              gpointer data) {
    if (!is_file_drag(context))
        return FALSE;
    auto* self = static_cast<DragSignals*>(data);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    self->m_dropping = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void DragSignals::on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                   GtkSelectionData* selection, guint, guint time, gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list_atom())
        return;
    auto* self = static_cast<DragSignals*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const auto uris = uris_of(selection);
    if (self->m_dropping) {
        self->m_dropping = false;
        self->m_data_requested = false;
        self->m_handlers.dropped(uris);
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        self->m_handlers.hovered(uris);
    }
}

} // namespace qm::shell
