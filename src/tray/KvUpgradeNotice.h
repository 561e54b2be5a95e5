#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <functional>

struct _GtkWidget;

namespace kv {

// The upgrade notice (dialog 112) as a GTK window: title "Jynetwork", the
// text "About to upgrade Jynetwork" and an "OK" button. It closes itself
// after kUpgradeTimeoutMs, on its button, or when the object ends; then
// closed runs, once. Lives on the tray's loop thread.
class KvUpgradeNotice {
public:
    explicit KvUpgradeNotice(std::function<void()> closed);
    ~KvUpgradeNotice();
    KvUpgradeNotice(const KvUpgradeNotice&) = delete;
    KvUpgradeNotice& operator=(const KvUpgradeNotice&) = delete;

    void Close();
    [[nodiscard]] bool IsOpen() const { return m_window != nullptr; }

private:
    static void OnDestroy(_GtkWidget* widget, void* self);
    static int OnTimer(void* self);

    _GtkWidget* m_window = nullptr;
    unsigned m_timer = 0;
    std::function<void()> m_closed;
};

}  // namespace kv
