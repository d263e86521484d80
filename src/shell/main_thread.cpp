// post(): a heap-held std::function on a one-shot idle source whose destroy
// notify deletes it. Exceptions never cross into GLib: one that escapes the
// callable is dropped here.
#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace qm::shell {
namespace {

using Callable = std::function<void()>;

gboolean run_once(gpointer data) {
    auto* callable = static_cast<Callable*>(data);
    try {
        (*callable)();
    } catch (...) {
        // Nothing useful can be done with it on the event loop.
    }
    return G_SOURCE_REMOVE;
}

void destroy_callable(gpointer data) {
    delete static_cast<Callable*>(data);
}

void post_at(int priority, Callable callable) {
    auto owned = std::make_unique<Callable>(std::move(callable));
    // g_idle_add_full attaches to the default main context, which is safe to
    // do from any thread and wakes the loop.
    g_idle_add_full(priority, &run_once, owned.release(), &destroy_callable);
}

} // namespace

void post(std::function<void()> callable) {
    post_at(G_PRIORITY_DEFAULT_IDLE, std::move(callable));
}

void post_urgent(std::function<void()> callable) {
    post_at(G_PRIORITY_DEFAULT, std::move(callable));
}

} // namespace qm::shell
