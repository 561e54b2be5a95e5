/*
 * Publishes the tray icon over D-Bus as two exported objects: an item carrying the icon, title and
 * tooltip, and a menu object that serves the KvTrayMenu's commands as a flat list under root id 0.
 * Export builds the item, whose constructor decodes the icon files into pixmaps up front. Publish
 * then parses the interface XML, claims a bus name per process and icon, registers both objects
 * and watches the watcher name, so Register runs each time a host appears. Bus calls reach the
 * static callbacks with this as user data; they read m_tip, m_menu and m_menuRevision, which
 * SetTip and SetMenu change and announce by signal. The destructor undoes each of these steps that
 * succeeded.
 */
#include "tray/KvStatusNotifierItem.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string_view>
#include <unistd.h>

#include "log/KvLog.h"
#include "tray/KvTrayIcon.h"

namespace kv {
namespace {

// Used when emitting signals, so they must match the interface names declared in the XML below.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Applies to the synchronous calls to the bus daemon and to the asynchronous registration.
constexpr int kCallTimeoutMs = 5000;
// The menu's invisible root: MenuHas always accepts it, it lists every command as a child, and
// clicks on it are ignored.
constexpr int kRootId = 0;
// Version of the menu protocol this menu speaks.
constexpr uint32_t kMenuProtocolVersion = 3;

// Publish registers interfaces[0] of this node, so the item interface must stay the only one in
// it; a property declared here but not answered by ItemProperty yields an unknown-property error.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Each method declared here is dispatched by name in OnMenuCall, and each property by
// OnMenuProperty.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// True when names (a D-Bus "as", possibly null) is empty or holds name.
bool Wanted(GVariant* names, std::string_view name) {
    // A null or empty list means that every property is wanted; GetProperty relies on this by
    // passing null to build the full set.
    if (names == nullptr || g_variant_n_children(names) == 0) {
        return true;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const char* each = nullptr;
    // "&s" borrows each string from the variant, so nothing has to be freed in the loop.
    while (g_variant_iter_next(&iter, "&s", &each)) {
        if (name == each) {
            return true;
        }
    }
    return false;
}

// One image as the item protocol carries it: width, height, and ARGB32
// pixels in network byte order.
GVariant* Pixmap(const std::string& file) {
    KvGError error;
    KvGObject<GdkPixbuf> loaded(gdk_pixbuf_new_from_file(file.c_str(), KvGErrorOut(error)));
    // An unreadable file is logged and yields null, and the constructor then skips it.
    if (!loaded) {
        KvLog::GetInstance()->LogString("KvStatusNotifierItem: icon image not read", KvErrorText(error), 1);
        return nullptr;
    }
    // Adding alpha guarantees four bytes per pixel, so the x * 4 indexing below also holds for
    // files without an alpha channel.
    KvGObject<GdkPixbuf> image(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
    const int width = gdk_pixbuf_get_width(image.get());
    const int height = gdk_pixbuf_get_height(image.get());
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(image.get());
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < height; ++y) {
        // Rows can be padded past width * 4 bytes, so each row starts at y * stride.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* rgba = row + static_cast<std::ptrdiff_t>(x) * 4;
            // Reorders RGBA to ARGB, which written byte by byte gives ARGB32 in network order: an
            // opaque red pixel 255,0,0,255 becomes 255,255,0,0.
            for (const guchar byte : {rgba[3], rgba[0], rgba[1], rgba[2]}) {
                g_variant_builder_add(&bytes, "y", byte);
            }
        }
    }
    // The returned variant is floating, and the constructor's builder takes ownership of it.
    return g_variant_new("(ii@ay)", width, height, g_variant_builder_end(&bytes));
}

// An empty image list for the pixmap properties this item leaves unused; it is floating, and the
// container or the reply that receives it takes it.
GVariant* NoPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Calls the bus daemon itself. GDBus checks the reply against replyType, so an unexpected reply
// becomes an error; on failure the result is null and error is set.
GVariant* CallSync(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
                   KvGError& error) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, KvGErrorOut(error));
}

}  // namespace

std::unique_ptr<KvStatusNotifierItem> KvStatusNotifierItem::Export(GDBusConnection* connection, uint32_t iconId,
                                                                   const std::string& tip, const KvTrayMenu& menu,
                                                                   Handlers handlers) {
    // Returns null when Publish fails. The destructor then undoes only the steps that had
    // succeeded, since each field it checks stays zero or false until its step succeeds.
    std::unique_ptr<KvStatusNotifierItem> item(
        new KvStatusNotifierItem(connection, iconId, tip, menu, std::move(handlers)));
    if (!item->Publish()) {
        return nullptr;
    }
    return item;
}

KvStatusNotifierItem::KvStatusNotifierItem(GDBusConnection* connection, uint32_t iconId, const std::string& tip,
                                           const KvTrayMenu& menu, Handlers handlers)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))),
      m_iconId(iconId),
      m_busName("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(iconId)),
      m_tip(tip),
      m_menu(menu),
      m_handlers(std::move(handlers)),
      m_iconFolder(KvTrayIcon::Folder()),
      m_cancellable(g_cancellable_new()) {
    // Collects every readable icon file into one image list, which is empty if none could be read;
    // ref_sink makes m_pixmaps its owner.
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    for (const std::string& file : KvTrayIcon::Files(iconId)) {
        if (GVariant* pixmap = Pixmap(file)) {
            g_variant_builder_add_value(&pixmaps, pixmap);
        }
    }
    m_pixmaps.reset(g_variant_ref_sink(g_variant_builder_end(&pixmaps)));
}

KvStatusNotifierItem::~KvStatusNotifierItem() {
    // Cancelling first makes a Register call still in flight finish as CANCELLED, so OnRegistered
    // does not touch this object after it is freed.
    g_cancellable_cancel(m_cancellable.get());
    // The watch goes before the objects, so no further Register can start while they are being
    // torn down.
    if (m_watcherWatch != 0) {
        g_bus_unwatch_name(m_watcherWatch);
    }
    if (m_itemObject != 0) {
        g_dbus_connection_unregister_object(m_connection.get(), m_itemObject);
    }
    if (m_menuObject != 0) {
        g_dbus_connection_unregister_object(m_connection.get(), m_menuObject);
    }
    // Releases the name only if RequestName had granted it; the call is synchronous and its reply
    // is discarded.
    if (m_ownsName) {
        KvGError error;
        if (GVariant* reply =
                CallSync(m_connection.get(), "ReleaseName", g_variant_new("(s)", m_busName.c_str()), "(u)", error)) {
            g_variant_unref(reply);
        }
    }
}

bool KvStatusNotifierItem::Publish() {
    // The vtables are static so that they outlive the registrations; the callbacks cast their user
    // data back to this item.
    static const GDBusInterfaceVTable itemVTable = {OnItemCall, OnItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVTable = {OnMenuCall, OnMenuProperty, nullptr, {}};
    KvLog* log = KvLog::GetInstance();
    KvGError error;
    // The menu XML is parsed only after the item XML succeeds, so error holds the first failure.
    m_itemInfo.reset(g_dbus_node_info_new_for_xml(kItemXml, KvGErrorOut(error)));
    if (m_itemInfo) {
        m_menuInfo.reset(g_dbus_node_info_new_for_xml(kMenuXml, KvGErrorOut(error)));
    }
    if (!m_itemInfo || !m_menuInfo) {
        log->LogString("KvStatusNotifierItem: interfaces not parsed", KvErrorText(error), 1);
        return false;
    }

    // Flag 4: fail rather than wait in the queue for the name.
    GVariant* reply =
        CallSync(m_connection.get(), "RequestName", g_variant_new("(su)", m_busName.c_str(), 4u), "(u)", error);
    if (reply == nullptr) {
        log->LogString("KvStatusNotifierItem: bus name not requested", KvErrorText(error), 1);
        return false;
    }
    uint32_t result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: now the owner, 4: already the owner.
    if (result != 1 && result != 4) {
        log->LogString("KvStatusNotifierItem: bus name taken", m_busName.c_str(), 1);
        return false;
    }
    // Set before the objects are registered, so the destructor releases the name even when a
    // registration below fails.
    m_ownsName = true;

    m_itemObject = g_dbus_connection_register_object(m_connection.get(), kItemPath, m_itemInfo->interfaces[0],
                                                     &itemVTable, this, nullptr, KvGErrorOut(error));
    // The menu object is registered only once the item object is registered; on failure the
    // destructor unregisters whichever one exists.
    if (m_itemObject != 0) {
        m_menuObject = g_dbus_connection_register_object(m_connection.get(), kMenuPath, m_menuInfo->interfaces[0],
                                                         &menuVTable, this, nullptr, KvGErrorOut(error));
    }
    if (m_itemObject == 0 || m_menuObject == 0) {
        log->LogString("KvStatusNotifierItem: objects not exported", KvErrorText(error), 1);
        return false;
    }
    // Registers now if a host is there, and again whenever one appears.
    m_watcherWatch = g_bus_watch_name_on_connection(m_connection.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    OnWatcherAppeared, nullptr, this, nullptr);
    return true;
}

// Returns false both when the watcher name has no owner and when the query itself fails.
bool KvStatusNotifierItem::WatcherPresent(GDBusConnection* connection) {
    KvGError error;
    GVariant* reply = CallSync(connection, "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)", error);
    if (reply == nullptr) {
        return false;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present != FALSE;
}

void KvStatusNotifierItem::OnWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer self) {
    // Runs on each appearance of the watcher, including one that is already present when the watch
    // starts, so the item registers again with every new host.
    static_cast<KvStatusNotifierItem*>(self)->Register();
}

void KvStatusNotifierItem::Register() {
    // Asynchronous, and cancelled through m_cancellable; the reply arrives in OnRegistered with
    // this as its data.
    g_dbus_connection_call(m_connection.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", m_busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           m_cancellable.get(), OnRegistered, this);
}

void KvStatusNotifierItem::OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    KvGError error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, KvGErrorOut(error));
    if (reply != nullptr) {
        g_variant_unref(reply);
        // The item is read only on this success path, where the call was not cancelled.
        KvLog::GetInstance()->LogString("KvStatusNotifierItem: registered with the tray host as",
                                        static_cast<KvStatusNotifierItem*>(data)->m_busName.c_str(), 3);
        return;
    }
    // A cancelled call belongs to an item that is gone: data is not used.
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        KvLog::GetInstance()->LogString("KvStatusNotifierItem: the tray host refused the icon", KvErrorText(error), 1);
    }
}

void KvStatusNotifierItem::SetTip(const std::string& tip) {
    // An unchanged tip sends no signals; Title and ToolTip both read m_tip, so a changed tip
    // announces both.
    if (tip == m_tip) {
        return;
    }
    m_tip = tip;
    EmitItemSignal("NewTitle");
    EmitItemSignal("NewToolTip");
}

void KvStatusNotifierItem::SetMenu(const KvTrayMenu& menu) {
    m_menu = menu;
    // The new revision goes out in LayoutUpdated for the root, and GetLayout returns the same
    // number, which lets a host tell whether its copy is current.
    ++m_menuRevision;
    g_dbus_connection_emit_signal(m_connection.get(), nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", m_menuRevision, kRootId), nullptr);
}

void KvStatusNotifierItem::EmitItemSignal(const char* name) const {
    // The signals carry no arguments; a null destination broadcasts them to every listener.
    g_dbus_connection_emit_signal(m_connection.get(), nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

void KvStatusNotifierItem::OnItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const auto* item = static_cast<KvStatusNotifierItem*>(self);
    const std::string_view name(method);
    // The host passes screen coordinates with Activate and ContextMenu; handlers may be left
    // empty. Every method, whether handled or not, gets an empty reply.
    if (name == "Activate" || name == "ContextMenu") {
        KvPoint at;
        g_variant_get(parameters, "(ii)", &at.x, &at.y);
        const auto& handler = name == "Activate" ? item->m_handlers.activate : item->m_handlers.contextMenu;
        if (handler) {
            handler(at);
        }
    }
    // SecondaryActivate and Scroll mean nothing to this icon.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* KvStatusNotifierItem::OnItemProperty(GDBusConnection*, const char*, const char*, const char*,
                                               const char* property, GError** error, gpointer self) {
    GVariant* value = static_cast<KvStatusNotifierItem*>(self)->ItemProperty(property);
    // A null value sets the unknown-property error, which GDBus returns to the caller.
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
}

GVariant* KvStatusNotifierItem::ItemProperty(const char* name) const {
    const std::string_view property(name);
    // Every value is a new floating variant, except IconPixmap, which adds a reference to the
    // stored list.
    if (property == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (property == "Id") {
        return g_variant_new_string("KvServer");
    }
    if (property == "Title") {
        return g_variant_new_string(m_tip.c_str());
    }
    if (property == "Status") {
        return g_variant_new_string("Active");
    }
    if (property == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (property == "IconThemePath") {
        return g_variant_new_string(m_iconFolder.c_str());
    }
    if (property == "IconName") {
        // With no icon folder the name is empty, which leaves IconPixmap as the only image
        // offered.
        return g_variant_new_string(m_iconFolder.empty() ? "" : KvTrayIcon::Name(m_iconId).c_str());
    }
    if (property == "IconPixmap") {
        return g_variant_ref(m_pixmaps.get());
    }
    if (property == "OverlayIconName" || property == "AttentionIconName" || property == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
        return NoPixmaps();
    }
    if (property == "ToolTip") {
        // Empty icon name, no images, the tip as the title and an empty description.
        return g_variant_new("(s@a(iiay)ss)", "", NoPixmaps(), m_tip.c_str(), "");
    }
    if (property == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
    }
    if (property == "Menu") {
        return g_variant_new_object_path(kMenuPath);
    }
    return nullptr;
}

// Command numbers serve as menu ids, so any command in m_menu counts, together with the root.
bool KvStatusNotifierItem::MenuHas(int id) const { return id == kRootId || m_menu.FindCommand(id) != nullptr; }

GVariant* KvStatusNotifierItem::MenuEntryProperties(int id, GVariant* names) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The root carries only children-display, which marks it as having a submenu; each command
    // carries a label and is always enabled and visible, and every key is filtered by Wanted. An
    // unknown id gives an empty dictionary.
    if (id == kRootId) {
        if (Wanted(names, "children-display")) {
            g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
    } else if (const KvTrayMenuItem* item = m_menu.FindCommand(id)) {
        if (Wanted(names, "label")) {
            g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(item->label));
        }
        if (Wanted(names, "enabled")) {
            g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        }
        if (Wanted(names, "visible")) {
            g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
    }
    return g_variant_builder_end(&properties);
}

GVariant* KvStatusNotifierItem::MenuEntry(int id, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, and those are the commands each with no children, so the layout
    // is never deeper than one level; recursionDepth therefore plays no part.
    if (id == kRootId) {
        for (const KvTrayMenuItem& item : m_menu.Items()) {
            g_variant_builder_add(&children, "v", MenuEntry(item.command, names));
        }
    }
    return g_variant_new("(i@a{sv}av)", id, MenuEntryProperties(id, names), &children);
}

void KvStatusNotifierItem::OnMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const auto* item = static_cast<KvStatusNotifierItem*>(self);
    const std::string_view name(method);
    // Only "clicked" events on a command reach menuItem with its command number; any other event,
    // and any event on the root, is accepted and ignored.
    const auto clicked = [item](int id, const char* event) {
        if (std::string_view(event) == "clicked" && id != kRootId && item->m_handlers.menuItem) {
            item->m_handlers.menuItem(id);
        }
    };
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = -1;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        // "@as" handed over a new reference, which is owned here so it is dropped on every return
        // path.
        const KvGVariant owned(names);
        // An unknown parent is answered with an invalid-arguments error rather than an empty
        // layout.
        if (!item->MenuHas(parent)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                  parent);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", item->m_menuRevision, item->MenuEntry(parent, names)));
        return;
    }
    if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const KvGVariant ownedIds(ids);
        const KvGVariant ownedNames(names);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        const auto add = [&](int id) {
            if (item->MenuHas(id)) {
                g_variant_builder_add(&result, "(i@a{sv})", id, item->MenuEntryProperties(id, names));
            }
        };
        // An empty id list means everything: the root first, then each command in menu order.
        if (g_variant_n_children(ids) == 0) {
            add(kRootId);
            for (const KvTrayMenuItem& entry : item->m_menu.Items()) {
                add(entry.command);
            }
        } else {
            GVariantIter iter;
            g_variant_iter_init(&iter, ids);
            gint32 id = 0;
            // Ids not in the menu are left out of the result without an error.
            while (g_variant_iter_next(&iter, "i", &id)) {
                add(id);
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
        return;
    }
    if (name == "GetProperty") {
        gint32 id = 0;
        const char* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        // ref_sink takes over the floating dictionary so that it can be looked up and then freed;
        // the lookup returns its own reference, and it is dropped once "(v)" has taken its own.
        const KvGVariant properties(g_variant_ref_sink(item->MenuEntryProperties(id, nullptr)));
        GVariant* value = g_variant_lookup_value(properties.get(), property, nullptr);
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s of item %d", property, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (name == "Event") {
        gint32 id = 0;
        const char* event = nullptr;
        // The event data and the timestamp are skipped by passing null.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!item->MenuHas(id)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                  id);
            return;
        }
        clicked(id, event);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        // Dispatches the events in order. Ids not in the menu are gathered into idErrors instead,
        // and the others still go through.
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const char* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            if (item->MenuHas(id)) {
                clicked(id, event);
            } else {
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        return;
    }
    if (name == "AboutToShow") {
        // Reports that no update is needed, since the layout changes only through SetMenu, which
        // signals it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (name == "AboutToShowGroup") {
        // Neither list has entries: no item needs an update and none is unknown.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        return;
    }
    // Any method name not matched above gets an unknown-method error.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
}

GVariant* KvStatusNotifierItem::OnMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                                               const char* property, GError** error, gpointer) {
    const std::string_view name(property);
    // Every answer here is fixed, so the item itself is not needed; IconThemePath is an empty list
    // of strings.
    if (name == "Version") {
        return g_variant_new_uint32(kMenuProtocolVersion);
    }
    if (name == "TextDirection") {
        return g_variant_new_string("ltr");
    }
    if (name == "Status") {
        return g_variant_new_string("normal");
    }
    if (name == "IconThemePath") {
        return g_variant_new_strv(nullptr, 0);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace kv
