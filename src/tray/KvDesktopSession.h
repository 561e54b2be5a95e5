#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

namespace kv {

// What the session offers a desktop tray, read from the environment and the
// user's runtime folder without loading anything of the desktop: the agent
// asks before it loads the desktop tray plugin.
class KvDesktopSession {
public:
    // The session bus's address: the environment's, else the user's bus
    // socket; empty when there is neither. Never starts a bus.
    [[nodiscard]] static std::string BusAddress();
    // Whether the session has a display: DISPLAY or WAYLAND_DISPLAY set and
    // not empty.
    [[nodiscard]] static bool HasDisplay();

    // A value as a D-Bus address carries it: bytes other than letters,
    // digits and "-_/.\*" as %xx.
    [[nodiscard]] static std::string EscapeAddressValue(std::string_view value);
};

}  // namespace kv
