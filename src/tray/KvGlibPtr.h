#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <gio/gio.h>
#include <memory>

namespace kv {

// Owners of GLib's reference-counted and allocated things, so that every
// early return gives them back.
struct KvGObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using KvGObject = std::unique_ptr<T, KvGObjectUnref>;

struct KvGErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using KvGError = std::unique_ptr<GError, KvGErrorFree>;

struct KvGVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using KvGVariant = std::unique_ptr<GVariant, KvGVariantUnref>;

struct KvGNodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using KvGNodeInfo = std::unique_ptr<GDBusNodeInfo, KvGNodeInfoUnref>;

// Fills a KvGError through the GError** that GLib functions take.
class KvGErrorOut {
public:
    explicit KvGErrorOut(KvGError& target) : m_target(target) {}
    ~KvGErrorOut() { m_target.reset(m_error); }
    KvGErrorOut(const KvGErrorOut&) = delete;
    KvGErrorOut& operator=(const KvGErrorOut&) = delete;
    operator GError**() { return &m_error; }

private:
    KvGError& m_target;
    GError* m_error = nullptr;
};

// The message of an error, or "" when there is none.
inline const char* KvErrorText(const KvGError& error) { return error ? error->message : ""; }

}  // namespace kv
