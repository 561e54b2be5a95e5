#pragma once

#include <chrono>
#include <condition_variable>
#include <gio/gio.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

// A tray host of the test's own on a private session bus: it owns
// org.kde.StatusNotifierWatcher, answers for it on a thread of its own and
// records the items that register. It also acts on an item as a person at
// the desktop would: reads its tip and menu, clicks menu items, activates it.
class TrayHost {
public:
    // One item of a menu as the item's dbusmenu lays it out.
    struct MenuItem {
        int id = 0;
        std::string label;
    };

    // Connects to the bus at address and takes the watcher's name; throws
    // std::runtime_error when it cannot.
    explicit TrayHost(const std::string& busAddress);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The bus names of the items registered so far, in order.
    [[nodiscard]] std::vector<std::string> Items() const;
    // Waits until an item has registered.
    bool WaitForItem(std::chrono::milliseconds timeout) const;

    // A property of the item's org.kde.StatusNotifierItem (a reference the
    // caller unrefs), null when it cannot be read.
    [[nodiscard]] GVariant* ItemProperty(const std::string& item, const char* name) const;
    // The entries of the item's menu, in order.
    [[nodiscard]] std::vector<MenuItem> Menu(const std::string& item) const;
    // Clicks the menu entry with that identifier.
    bool Click(const std::string& item, int id) const;
    // Calls Activate or ContextMenu of the item at a point.
    bool Call(const std::string& item, const char* method, int x, int y) const;
    // Whether a name has an owner on the bus.
    [[nodiscard]] bool HasOwner(const std::string& name) const;

private:
    std::string Start(const std::string& busAddress);
    void Stop();
    static void OnCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                GError** error, gpointer self);
    GVariant* CallSync(const std::string& service, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType) const;

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    unsigned m_object = 0;
    std::thread m_thread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_registered;
    std::vector<std::string> m_items;  // guarded by m_lock
};

}  // namespace kvtest
