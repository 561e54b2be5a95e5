#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tray/KvGlibPtr.h"
#include "tray/KvTrayBackend.h"
#include "tray/KvTrayMenu.h"

namespace kv {

// The tray icon on the session bus, as desktops' tray hosts know it: an
// org.kde.StatusNotifierItem with the icon images and the tip, and its menu as
// a com.canonical.dbusmenu whose item identifiers are the menu's commands. The
// item registers with the org.kde.StatusNotifierWatcher whenever one is there
// (again after a restart of the tray host). Lives on the tray's loop thread:
// every call, and the handlers, run there.
class KvStatusNotifierItem {
public:
    struct Handlers {
        // The icon was activated (a left click or a double click, as the
        // host sees it), at a point of the screen.
        std::function<void(KvPoint)> activate;
        // The host asks the item to show its own menu at a point.
        std::function<void(KvPoint)> contextMenu;
        // An item of the exported menu was clicked.
        std::function<void(int command)> menuItem;
    };

    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

    // Owns the bus name "org.kde.StatusNotifierItem-<pid>-<iconId>" and exports
    // the item and its menu; null (logged) when that fails.
    [[nodiscard]] static std::unique_ptr<KvStatusNotifierItem> Export(GDBusConnection* connection, uint32_t iconId,
                                                                      const std::string& tip, const KvTrayMenu& menu,
                                                                      Handlers handlers);

    // Withdraws the objects and gives the name back, which takes the icon off
    // the tray host.
    ~KvStatusNotifierItem();
    KvStatusNotifierItem(const KvStatusNotifierItem&) = delete;
    KvStatusNotifierItem& operator=(const KvStatusNotifierItem&) = delete;

    void SetTip(const std::string& tip);
    void SetMenu(const KvTrayMenu& menu);
    [[nodiscard]] const std::string& BusName() const { return m_busName; }

    // Whether a tray host is on the bus.
    [[nodiscard]] static bool WatcherPresent(GDBusConnection* connection);

private:
    KvStatusNotifierItem(GDBusConnection* connection, uint32_t iconId, const std::string& tip, const KvTrayMenu& menu,
                         Handlers handlers);
    bool Publish();
    void Register();

    static void OnItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnItemProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, gpointer self);
    static void OnMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnMenuProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, gpointer self);
    static void OnWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer self);
    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer data);

    [[nodiscard]] GVariant* ItemProperty(const char* name) const;
    [[nodiscard]] GVariant* Pixmaps() const;
    [[nodiscard]] GVariant* MenuEntry(int id, GVariant* names) const;
    [[nodiscard]] GVariant* MenuEntryProperties(int id, GVariant* names) const;
    [[nodiscard]] bool MenuHas(int id) const;
    void EmitItemSignal(const char* name) const;

    KvGObject<GDBusConnection> m_connection;
    const uint32_t m_iconId;
    std::string m_busName;
    std::string m_tip;
    KvTrayMenu m_menu;
    uint32_t m_menuRevision = 1;
    const Handlers m_handlers;
    KvGNodeInfo m_itemInfo;
    KvGNodeInfo m_menuInfo;
    // The icon's images, as the protocol carries them.
    KvGVariant m_pixmaps;
    std::string m_iconFolder;
    bool m_ownsName = false;
    unsigned m_itemObject = 0;
    unsigned m_menuObject = 0;
    unsigned m_watcherWatch = 0;
    // Ends a registration still under way when the item goes.
    KvGObject<GCancellable> m_cancellable;
};

}  // namespace kv
