/*
 * Shows the tray through a tray host on the session bus, and uses GTK for the pop-up menu, the
 * About box and the upgrade notice. Create starts a KvTrayLoop whose first step initialises GTK,
 * connects to the bus and checks for a watcher. All later GTK and bus work runs on that loop:
 * NotifyIcon and SetMenu read results the lambda writes, while TrackMenu, ShowAbout and the notice
 * are queued through Post. Icon clicks come back from the item's handlers on the loop thread and
 * leave as posted window messages, and the click point is kept under m_lock for CursorPosition
 * callers on other threads.
 */
#include "tray/KvStatusNotifierTray.h"

#include <future>
#include <gtk/gtk.h>

#include "log/KvLog.h"
#include "platform/Window.h"
#include "tray/KvAboutDialog.h"
#include "tray/KvGlibPtr.h"
#include "tray/KvStatusNotifierItem.h"
#include "tray/KvTrayLoop.h"
#include "tray/KvUpgradeNotice.h"

namespace kv {
namespace {

// What one item of the pop-up menu sends, and where.
struct PopUpCommand {
    platform::WindowHandle owner;
    int command;
};

// Posts the entry's command to its owner as WM_COMMAND, with wParam the command and lParam 0; the
// result of the post is dropped.
void OnPopUpItem(GtkMenuItem* /*item*/, gpointer data) {
    const auto* chosen = static_cast<const PopUpCommand*>(data);
    (void)platform::Window::Post(chosen->owner, platform::WM_COMMAND, static_cast<platform::WPARAM>(chosen->command),
                                 0);
}

// Destroy notify given to g_signal_connect_data: it runs when the entry's handler is disconnected,
// as when the menu and its entries are destroyed, so each PopUpCommand is deleted once.
void FreePopUpCommand(gpointer data, GClosure* /*closure*/) { delete static_cast<PopUpCommand*>(data); }

}  // namespace

std::unique_ptr<KvStatusNotifierTray> KvStatusNotifierTray::Create(const std::string& busAddress) {
    // Built before the loop starts so that the setup and teardown lambdas can capture self; the
    // destructor ends the loop before the members go.
    std::unique_ptr<KvStatusNotifierTray> tray(new KvStatusNotifierTray());
    KvStatusNotifierTray* self = tray.get();
    tray->m_loop = KvTrayLoop::Start(
        [self, busAddress] {
            // Runs on the loop thread. Each failure after SetUp calls TearDown itself, so the
            // dialog and any connection made so far are released on this thread.
            if (!self->SetUp()) {
                return false;
            }
            KvGError error;
            // MESSAGE_BUS_CONNECTION has the connection register with the bus for a unique name,
            // which owning the item's well-known name needs later; the flags are cast back because
            // ORing the enum yields an int.
            self->m_connection = g_dbus_connection_new_for_address_sync(
                busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, KvGErrorOut(error));
            if (self->m_connection == nullptr) {
                KvLog::GetInstance()->LogString("KvStatusNotifierTray: session bus not reached", KvErrorText(error), 3);
                self->TearDown();
                return false;
            }
            // Without an org.kde.StatusNotifierWatcher no host would show the icon, so the tray
            // fails here instead of exporting an icon that nothing displays.
            if (!KvStatusNotifierItem::WatcherPresent(self->m_connection)) {
                KvLog::GetInstance()->Log("KvStatusNotifierTray: no tray host on the session bus", 3);
                self->TearDown();
                return false;
            }
            return true;
        },
        [self] { self->TearDown(); });
    if (!tray->m_loop) {
        return nullptr;
    }
    return tray;
}

KvStatusNotifierTray::KvStatusNotifierTray() = default;

// m_loop is declared first, so it would otherwise be destroyed last, after the item, connection
// and dialogs that its teardown lambda touches; resetting it here ends the loop while they still
// exist.
KvStatusNotifierTray::~KvStatusNotifierTray() { m_loop.reset(); }

bool KvStatusNotifierTray::SetUp() {
    // The agent's number and text formats stay those of the "C" locale.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        KvLog::GetInstance()->Log("KvStatusNotifierTray: the display cannot be opened", 3);
        return false;
    }
    m_about = std::make_unique<KvAboutDialog>();
    return true;
}

// The item is reset before the connection closes, so it can still withdraw its objects and give up
// its bus name over a live connection; each step checks or resets its member, so a second run does
// nothing more.
void KvStatusNotifierTray::TearDown() {
    // Closing the notices releases the threads that wait for them.
    m_notices.clear();
    m_about.reset();
    // m_popup holds a sunk reference: destroying removes the menu, and the unref drops that
    // reference.
    if (m_popup != nullptr) {
        gtk_widget_destroy(m_popup);
        g_object_unref(m_popup);
        m_popup = nullptr;
    }
    m_item.reset();
    m_record.reset();
    if (m_connection != nullptr) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        m_connection = nullptr;
    }
}

bool KvStatusNotifierTray::NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) {
    // The lambda writes done through a reference, so the result is only read after Run returns; if
    // Run fails, done stays false.
    bool done = false;
    (void)m_loop->Run([&] {
        // The record must name the icon already shown: with icon 1 added, a kModify or kDelete for
        // id 2 leaves done false.
        const bool same = m_item && m_record && m_record->id == record.id;
        switch (command) {
            case KvNotifyIconCommand::kAdd:
                // Only one icon at a time: an add while one is shown fails, even for the same id.
                done = !m_item && AddIcon(record);
                break;
            case KvNotifyIconCommand::kModify:
                if (same) {
                    // Only the tip reaches the item; a new iconFile in the record is kept but not
                    // exported again, while a new window is picked up by the handlers.
                    m_record = record;
                    m_item->SetTip(record.tip);
                    done = true;
                }
                break;
            case KvNotifyIconCommand::kDelete:
                if (same) {
                    m_item.reset();
                    m_record.reset();
                    done = true;
                }
                break;
        }
    });
    return done;
}

bool KvStatusNotifierTray::AddIcon(const KvNotifyIconData& record) {
    // Set before Export so that the handlers, which read m_record when they fire, find it; cleared
    // again if the export fails.
    m_record = record;
    KvStatusNotifierItem::Handlers handlers;
    // The host's activation of the icon stands for the double click.
    handlers.activate = [this](KvPoint at) { ReportMouse(at, platform::WM_LBUTTONDBLCLK); };
    handlers.contextMenu = [this](KvPoint at) { ReportMouse(at, platform::WM_RBUTTONUP); };
    // Reads m_record at click time, so the window of a later kModify is the one that gets the
    // command.
    handlers.menuItem = [this](int command) {
        if (m_record) {
            (void)platform::Window::Post(m_record->window, platform::WM_COMMAND, static_cast<platform::WPARAM>(command),
                                         0);
        }
    };
    // m_menu is the last menu passed to SetMenu, so an icon added after SetMenu still exports that
    // menu.
    m_item = KvStatusNotifierItem::Export(m_connection, record.id, record.tip, m_menu, std::move(handlers));
    if (!m_item) {
        m_record.reset();
        return false;
    }
    return true;
}

void KvStatusNotifierTray::ReportMouse(KvPoint at, uint32_t mouseMessage) {
    {
        // Locked because CursorPosition reads the point from other threads, such as the window's
        // thread handling WM_RBUTTONUP.
        std::lock_guard guard(m_lock);
        m_cursor = at;
    }
    // Posted as callbackMessage with wParam the icon id and lParam the mouse message, which is
    // what KvTray::OnKvNotifyIcon switches on; nothing is posted when the record lacks kMessage.
    if (m_record && (m_record->flags & KvNotifyIconData::kMessage) != 0) {
        (void)platform::Window::Post(m_record->window, m_record->callbackMessage, m_record->id, mouseMessage);
    }
}

void KvStatusNotifierTray::SetMenu(const KvTrayMenu& menu) {
    (void)m_loop->Run([&] {
        // Kept for icons added later, as well as passed to the icon already shown.
        m_menu = menu;
        if (m_item) {
            m_item->SetMenu(menu);
        }
    });
}

KvPoint KvStatusNotifierTray::CursorPosition() const {
    std::lock_guard guard(m_lock);
    return m_cursor;
}

// Queued without waiting, so the menu, owner and point are captured by value and the caller
// returns before the menu appears.
void KvStatusNotifierTray::TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) {
    (void)m_loop->Post([this, menu, owner, at] { PopUp(menu, owner, at); });
}

void KvStatusNotifierTray::PopUp(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) {
    // A new pop-up replaces the previous one, whose entries free their commands as they are
    // destroyed.
    if (m_popup != nullptr) {
        gtk_widget_destroy(m_popup);
        g_object_unref(m_popup);
    }
    GtkWidget* popup = gtk_menu_new();
    // Sinking the floating reference gives the tray its own reference, which the next PopUp or
    // TearDown drops.
    m_popup = GTK_WIDGET(g_object_ref_sink(popup));
    for (const KvTrayMenuItem& item : menu.Items()) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label);
        // Each entry owns a heap PopUpCommand, which the closure's destroy notify deletes.
        g_signal_connect_data(entry, "activate", G_CALLBACK(OnPopUpItem), new PopUpCommand{owner, item.command},
                              FreePopUpCommand, static_cast<GConnectFlags>(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
    gtk_widget_show_all(popup);
    // The click happened on the host's side: the menu gets a right-button
    // press of the pointer as its trigger, so that it can take the pointer
    // and close when a person clicks elsewhere.
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the root window gets an extra reference here.
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.x = trigger->button.x_root = at.x;
    trigger->button.y = trigger->button.y_root = at.y;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
    // A 1 x 1 rectangle at the point, with north-west gravity on both sides, puts the menu's
    // top-left corner at the point: for (800, 600) the menu hangs down and right from (800, 600).
    GdkRectangle point{at.x, at.y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
}

// Queued, not waited for, so the caller's message loop runs on while the box is open; the owner is
// not used.
void KvStatusNotifierTray::ShowAbout(platform::WindowHandle /*owner*/, const std::string& text) {
    (void)m_loop->Post([this, text] { m_about->Show(text); });
}

void KvStatusNotifierTray::ShowUpgradeNotice(platform::WindowHandle /*owner*/) {
    // A notice that never opens breaks the promise, which ends the wait too.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    const bool posted = m_loop->Post([this, closed] {
        // Notices that have closed are pruned before a new one is added, so the list does not grow
        // with every call.
        m_notices.remove_if([](const std::unique_ptr<KvUpgradeNotice>& notice) { return !notice->IsOpen(); });
        m_notices.push_back(std::make_unique<KvUpgradeNotice>([closed] { closed->set_value(); }));
    });
    // When the loop takes no more tasks, no notice is shown and the call returns at once.
    if (!posted) {
        return;
    }
    try {
        // Blocks the calling thread until the notice's close callback sets the promise.
        done.get();
    } catch (const std::future_error&) {
        // The loop ended before the notice could open.
    }
}

}  // namespace kv
