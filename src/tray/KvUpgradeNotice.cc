/*
 * Builds and shows the upgrade dialog in GTK and ties its lifetime to this object. The OK response
 * destroys the window, the timer closes it after kUpgradeTimeoutMs, and the destructor closes it
 * too. Every path ends in the window's destroy signal. There OnDestroy clears the window pointer,
 * removes a pending timer and runs the closed callback at most once.
 */
#include "tray/KvUpgradeNotice.h"

#include <gtk/gtk.h>
#include <utility>

#include "log/KvLog.h"
#include "tray/KvTrayResources.h"

namespace kv {
namespace {

// 100 x 50 dialog units in pixels for an 8-point font.
constexpr int kWidthPixels = 150;
constexpr int kHeightPixels = 81;

}  // namespace

KvUpgradeNotice::KvUpgradeNotice(std::function<void()> closed) : m_closed(std::move(closed)) {
    m_window =
        gtk_dialog_new_with_buttons(kUpgradeTitle, nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, "OK", kDialogOk, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(m_window), kWidthPixels, kHeightPixels);
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(m_window), kDialogOk);
    GtkWidget* label = gtk_label_new(kUpgradeText);
    gtk_widget_set_margin_start(label, 15);
    gtk_widget_set_margin_end(label, 15);
    gtk_widget_set_margin_top(label, 15);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(m_window))), label, TRUE, TRUE, 0);
    // Any response destroys the window directly, whether OK or the dialog being dismissed; the
    // response code is never looked at.
    g_signal_connect(m_window, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(m_window, "destroy", G_CALLBACK(OnDestroy), this);
    m_timer = g_timeout_add(kUpgradeTimeoutMs, OnTimer, this);
    gtk_widget_show_all(m_window);
    KvLog::GetInstance()->LogString("KvUpgradeNotice: shown", kUpgradeText, 3);
}

KvUpgradeNotice::~KvUpgradeNotice() { Close(); }

void KvUpgradeNotice::Close() {
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);  // OnDestroy does the rest
    }
}

int KvUpgradeNotice::OnTimer(void* self) {
    auto* notice = static_cast<KvUpgradeNotice*>(self);
    // Cleared before Close so that OnDestroy does not try to remove the source that is running
    // right now.
    notice->m_timer = 0;  // this source ends with the return below
    notice->Close();
    return G_SOURCE_REMOVE;
}

void KvUpgradeNotice::OnDestroy(GtkWidget* /*widget*/, void* self) {
    auto* notice = static_cast<KvUpgradeNotice*>(self);
    notice->m_window = nullptr;
    if (notice->m_timer != 0) {
        g_source_remove(notice->m_timer);
        notice->m_timer = 0;
    }
    KvLog::GetInstance()->Log("KvUpgradeNotice: closed", 3);
    // exchange empties m_closed before the call, so a later destroy, or a Close made from inside
    // the callback, finds nothing left to run.
    if (const std::function<void()> closed = std::exchange(notice->m_closed, nullptr)) {
        closed();
    }
}

}  // namespace kv
