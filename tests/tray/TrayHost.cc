/*
 * Serves org.kde.StatusNotifierWatcher on a given bus from a thread that runs its own GLib main
 * context, and lets the test thread inspect and drive the items that register. The constructor
 * blocks until Start has connected, exported the object and claimed the name. OnCall and
 * OnProperty then run on that thread and share m_items with callers under m_lock. The other public
 * methods make blocking bus calls through CallSync from the caller's own thread.
 */
#include "tray/TrayHost.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kvtest {
namespace {

constexpr int kCallTimeoutMs = 10000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Introspection data for the watcher object; Start registers its single interface, which OnCall
// and OnProperty serve.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Copies the message and then frees the error; a null error gives "unknown error".
std::string TakeError(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

}  // namespace

TrayHost::TrayHost(const std::string& busAddress)
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
    // Shared, so that the promise outlives its set_value on the thread.
    auto started = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = started->get_future();
    // Making m_context thread-default before Start means the connection and the registered object
    // dispatch their callbacks into it, and only this thread iterates it. Stop runs here both
    // after the loop quits and after a failed Start.
    m_thread = std::thread([this, busAddress, started] {
        g_main_context_push_thread_default(m_context);
        const std::string failure = Start(busAddress);
        started->set_value(failure);
        if (failure.empty()) {
            g_main_loop_run(m_loop);
        }
        Stop();
        g_main_context_pop_thread_default(m_context);
    });
    const std::string failure = result.get();
    // The thread has already run Stop, so join returns. The loop and context are freed here
    // because a constructor that throws never reaches the destructor.
    if (!failure.empty()) {
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        throw std::runtime_error("tray host: " + failure);
    }
}

TrayHost::~TrayHost() {
    // The quit runs in the loop's own context, so g_main_loop_run returns and the thread runs
    // Stop. join waits for that before the unrefs.
    g_main_context_invoke(
        m_context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Each failure returns its text at once and leaves whatever was already made for Stop to release.
std::string TrayHost::Start(const std::string& busAddress) {
    GError* error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
        return "bus not reached: " + TakeError(error);
    }
    m_info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (m_info == nullptr) {
        return TakeError(error);
    }
    // Static, so the table outlives the registration; this is the user data that the static
    // callbacks cast back to the instance.
    static const GDBusInterfaceVTable vtable = {OnCall, OnProperty, nullptr, {}};
    m_object = g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", m_info->interfaces[0], &vtable,
                                                 this, nullptr, &error);
    if (m_object == 0) {
        return TakeError(error);
    }
    // Only a reply value of 1 counts as owning the name; any other value gives "watcher name
    // taken".
    GVariant* reply = CallSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                               g_variant_new("(su)", kWatcherName, 4u), "(u)");
    if (reply == nullptr) {
        return "watcher name not requested";
    }
    uint32_t owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    return owner == 1 ? "" : "watcher name taken";
}

// Checks each member first, so it also undoes a Start that failed partway.
void TrayHost::Stop() {
    if (m_object != 0) {
        g_dbus_connection_unregister_object(m_connection, m_object);
    }
    if (m_info != nullptr) {
        g_dbus_node_info_unref(m_info);
    }
    if (m_connection != nullptr) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
}

// Only RegisterStatusNotifierItem has an effect; every method, unknown ones included, gets an
// empty reply.
void TrayHost::OnCall(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // A path alone names an object of the caller.
        const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
        {
            // Example of the join above: sender ":1.7" with service "/Item" records ":1.7/Item",
            // while service ":1.7" is kept as is. The notify comes after the lock is released, and
            // WaitForItem rechecks m_items under the lock.
            std::lock_guard guard(host->m_lock);
            host->m_items.push_back(item);
        }
        host->m_registered.notify_all();
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Builds the list from Items(), a locked copy, so m_lock is not held while the reply is encoded.
GVariant* TrayHost::OnProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError** error, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    const std::string_view name(property);
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const std::string& item : host->Items()) {
            g_variant_builder_add(&items, "s", item.c_str());
        }
        return g_variant_builder_end(&items);
    }
    if (name == "IsStatusNotifierHostRegistered") {
        return g_variant_new_boolean(TRUE);
    }
    if (name == "ProtocolVersion") {
        return g_variant_new_int32(0);
    }
    // Any other property name fails with an unknown-property error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

std::vector<std::string> TrayHost::Items() const {
    std::lock_guard guard(m_lock);
    return m_items;
}

// Returns true at once if an item is already there; false means the timeout ran out with none
// registered.
bool TrayHost::WaitForItem(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    return m_registered.wait_for(lock, timeout, [this] { return !m_items.empty(); });
}

// A floating parameters value is consumed, and a null replyType skips the reply type check. On
// failure the error is printed and null returned; otherwise the caller owns the reply and must
// unref it.
GVariant* TrayHost::CallSync(const std::string& service, const char* path, const char* interface, const char* method,
                             GVariant* parameters, const char* replyType) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, service.c_str(), path, interface, method, parameters,
                                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_printerr("tray host: %s %s: %s\n", service.c_str(), method, TakeError(error).c_str());
    }
    return reply;
}

// Reads the property through Properties.Get at kItemPath and returns the value inside the (v)
// reply.
GVariant* TrayHost::ItemProperty(const std::string& item, const char* name) const {
    GVariant* reply = CallSync(item, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, name), "(v)");
    if (reply == nullptr) {
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::vector<TrayHost::MenuItem> TrayHost::Menu(const std::string& item) const {
    std::vector<MenuItem> entries;
    GVariant* path = ItemProperty(item, "Menu");
    if (path == nullptr) {
        return entries;
    }
    // The path string is borrowed from path, so path is unrefed only after the call.
    GVariant* reply = CallSync(item, g_variant_get_string(path, nullptr), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(iias)", 0, -1, nullptr), "(u(ia{sv}av))");
    g_variant_unref(path);
    if (reply == nullptr) {
        return entries;
    }
    GVariantIter* children = nullptr;
    // Keeps only an iterator over the root's children and skips the revision and the root's
    // fields. The nullptr in the child format drops deeper levels, so only the top level is
    // listed.
    g_variant_get(reply, "(u(ia{sv}av))", nullptr, nullptr, nullptr, &children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        MenuItem entry;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
        const char* label = nullptr;
        // The label is borrowed from properties, so it is copied before the unref; an entry
        // without one keeps an empty label.
        if (g_variant_lookup(properties, "label", "&s", &label)) {
            entry.label = label;
        }
        entries.push_back(entry);
        g_variant_unref(properties);
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    g_variant_unref(reply);
    return entries;
}

// True only means the Event call got a reply; its content is not checked.
bool TrayHost::Click(const std::string& item, int id) const {
    GVariant* path = ItemProperty(item, "Menu");
    if (path == nullptr) {
        return false;
    }
    GVariant* reply = CallSync(item, g_variant_get_string(path, nullptr), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    g_variant_unref(path);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool TrayHost::Call(const std::string& item, const char* method, int x, int y) const {
    GVariant* reply = CallSync(item, kItemPath, kItemInterface, method, g_variant_new("(ii)", x, y), nullptr);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// A failed call also gives false, which cannot be told apart from an unowned name.
bool TrayHost::HasOwner(const std::string& name) const {
    GVariant* reply = CallSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name.c_str()), "(b)");
    if (reply == nullptr) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace kvtest
