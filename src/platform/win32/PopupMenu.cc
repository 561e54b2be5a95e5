#include "platform/PopupMenu.h"

#include <array>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

HMENU AsMenu(void* menu) { return static_cast<HMENU>(menu); }

}  // namespace

std::unique_ptr<PopupMenu> PopupMenu::Load(int resource) {
    const HMENU menu = LoadMenuA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(resource));
    if (menu == nullptr) {
        return nullptr;
    }
    const HMENU popup = GetSubMenu(menu, 0);
    if (popup == nullptr) {
        DestroyMenu(menu);
        return nullptr;
    }
    return std::unique_ptr<PopupMenu>(new PopupMenu(resource, menu, popup));
}

PopupMenu::PopupMenu(int resource, void* menu, void* popup) : m_resource(resource), m_menu(menu), m_popup(popup) {}

// Destroying the menu destroys its pop-ups.
PopupMenu::~PopupMenu() { DestroyMenu(AsMenu(m_menu)); }

std::vector<PopupMenu::Item> PopupMenu::Items() const {
    std::vector<Item> items;
    const int count = GetMenuItemCount(AsMenu(m_popup));
    for (int position = 0; position < count; ++position) {
        std::array<char, 256> label{};
        const int length = GetMenuStringA(AsMenu(m_popup), static_cast<UINT>(position), label.data(),
                                          static_cast<int>(label.size()), MF_BYPOSITION);
        const UINT command = GetMenuItemID(AsMenu(m_popup), position);
        // A nested pop-up has no command of its own.
        items.push_back({command == static_cast<UINT>(-1) ? 0 : static_cast<int>(command),
                         std::string(label.data(), length > 0 ? static_cast<std::size_t>(length) : 0)});
    }
    return items;
}

bool PopupMenu::Track(WindowHandle owner, int x, int y) const {
    const HWND window = reinterpret_cast<HWND>(owner);
    // The owner must be in front, or the menu would not close when the user
    // clicks elsewhere; the empty message afterwards lets it close when the
    // owner's thread next looks at its queue.
    SetForegroundWindow(window);
    const BOOL shown = TrackPopupMenu(AsMenu(m_popup), TPM_RIGHTBUTTON, x, y, 0, window, nullptr);
    PostMessageA(window, WM_NULL, 0, 0);
    return shown != FALSE;
}

}  // namespace platform
