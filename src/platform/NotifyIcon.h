#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "platform/WindowMessages.h"

namespace platform {

// An icon in the desktop's notification area, owned by a window of this
// process, and the pointer's position for the menu it pops up. Windows only:
// the Linux tray reaches its desktop through a plugin of its own.
class NotifyIcon {
public:
    NotifyIcon() = delete;

    enum class Command { kAdd, kModify, kDelete };

    // What the system is told of the icon.
    struct Record {
        WindowHandle window = nullptr;
        uint32_t id = 0;
        // The message mouse events on the icon reach window as (wParam the
        // icon's id, lParam the mouse message); 0 for none.
        uint32_t callbackMessage = 0;
        // The program's icon resource to show at 16 x 16; 0 for none. One that
        // cannot be loaded leaves the record without an image.
        int iconResource = 0;
        // The tip; none leaves it out of the record. Cut to the record's 127
        // characters.
        std::optional<std::string> tip;
    };

    // Issues the command for the record; true when the system did it.
    static bool Notify(Command command, const Record& record);

    struct Point {
        int x = 0;
        int y = 0;
    };
    // Where the pointer is, in screen coordinates.
    [[nodiscard]] static Point CursorPosition();
};

}  // namespace platform
