#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

struct _GtkWidget;

namespace kv {

// The About box (dialog 111) as a GTK window: title "About", the text in a
// read-only, centred, bordered text area, and a default "OK" button that
// closes it. One box at a time: showing it again brings the open one to the
// front with the new text. Lives on the tray's loop thread.
class KvAboutDialog {
public:
    KvAboutDialog() = default;
    // Closes the box if it is open.
    ~KvAboutDialog();
    KvAboutDialog(const KvAboutDialog&) = delete;
    KvAboutDialog& operator=(const KvAboutDialog&) = delete;

    // Shows the text and logs the text the box holds, so that what a person
    // reads can be checked without looking at the screen.
    void Show(const std::string& text);
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_dialog != nullptr; }

private:
    static void OnDestroy(_GtkWidget* widget, void* self);

    _GtkWidget* m_dialog = nullptr;
    _GtkWidget* m_textView = nullptr;
};

}  // namespace kv
