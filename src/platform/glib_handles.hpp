// Owning wrappers for the C resources the platform layer and the engine touch:
// one unique_ptr alias with a stateless deleter per resource, and a GObject
// holder that can only be made by adopting a reference we were given or by
// retaining a borrowed one, so each call site states which rule its C API has.
#pragma once

#include <gio/gio.h>

#include <dirent.h>

#include <memory>
#include <utility>

namespace qm::platform {

struct g_free_deleter {
    void operator()(void* p) const { g_free(p); }
};
struct g_error_deleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct g_strfreev_deleter {
    void operator()(gchar** v) const { g_strfreev(v); }
};
struct g_main_context_deleter {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct g_source_deleter {
    // Destroying detaches it from its context, so no callback runs afterwards.
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
struct g_bytes_deleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct dir_deleter {
    void operator()(DIR* d) const { ::closedir(d); }
};

using GCharPtr = std::unique_ptr<gchar, g_free_deleter>;
using GErrorPtr = std::unique_ptr<GError, g_error_deleter>;
using GStrvPtr = std::unique_ptr<gchar*, g_strfreev_deleter>;
using GMainContextPtr = std::unique_ptr<GMainContext, g_main_context_deleter>;
using GSourcePtr = std::unique_ptr<GSource, g_source_deleter>;
using GBytesPtr = std::unique_ptr<GBytes, g_bytes_deleter>;
using DirPtr = std::unique_ptr<DIR, dir_deleter>;

// Holds exactly one reference to a GObject of type T.
template <typename T> class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller already owns ("transfer full").
    static GObjectRef adopt(T* object) { return GObjectRef(object); }
    // Adds a reference to a borrowed pointer ("transfer none").
    static GObjectRef retain(T* object) {
        if (object)
            g_object_ref(object);
        return GObjectRef(object);
    }

    GObjectRef(const GObjectRef& other) : GObjectRef(retain(other.m_object)) {}
    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectRef& operator=(GObjectRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectRef() {
        if (m_object)
            g_object_unref(m_object);
    }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    explicit GObjectRef(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

} // namespace qm::platform
