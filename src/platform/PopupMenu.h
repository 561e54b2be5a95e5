#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>
#include <vector>

#include "platform/WindowMessages.h"

namespace platform {

// A menu resource of the program, whose first pop-up is shown at a point:
// the item chosen reaches the owner window as WM_COMMAND with its command.
// Loaded once, destroyed with the object. Windows only.
class PopupMenu {
public:
    struct Item {
        int command = 0;  // 0 for a separator
        std::string label;
    };

    // The program's menu resource; null when it cannot be loaded or has no
    // pop-up.
    [[nodiscard]] static std::unique_ptr<PopupMenu> Load(int resource);
    ~PopupMenu();
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    [[nodiscard]] int Resource() const { return m_resource; }
    // The pop-up's items in order, as the system reads them back.
    [[nodiscard]] std::vector<Item> Items() const;

    // Brings owner to the front and runs the pop-up at (x, y) for the right
    // mouse button, returning when it closes; the chosen item is then posted
    // to owner. False when the system would not show it.
    bool Track(WindowHandle owner, int x, int y) const;

private:
    PopupMenu(int resource, void* menu, void* popup);

    const int m_resource;
    void* const m_menu;   // the loaded menu (HMENU)
    void* const m_popup;  // its first pop-up (HMENU)
};

}  // namespace platform
