#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <span>
#include <string_view>

#include "platform/KvCoreExport.h"

namespace kv {

// One item of the tray menu: its command and its label.
struct KvTrayMenuItem {
    int command = 0;
    const char* label = nullptr;
};

// The tray menu: resource 110, or 113 where the setting "TrayLimited" asks
// for the limited one. Both offer the same items; which one was loaded is
// kept so that the choice can be seen.
// Exported for the desktop tray plugin, which offers the menu on the bus.
class KV_CORE_EXPORT KvTrayMenu {
public:
    // The menu the settings select: 113 when "TrayLimited" has a value other
    // than "0"; 110 when it is "0", missing, empty or a single blank.
    [[nodiscard]] static KvTrayMenu Load();

    // The menu of a resource; an unknown one has no items.
    explicit KvTrayMenu(int resourceId);

    [[nodiscard]] int ResourceId() const { return m_resourceId; }
    // The items of its pop-up, in order.
    [[nodiscard]] std::span<const KvTrayMenuItem> Items() const { return m_items; }
    // The item with that command or label; null when there is none.
    [[nodiscard]] const KvTrayMenuItem* FindCommand(int command) const;
    [[nodiscard]] const KvTrayMenuItem* FindLabel(std::string_view label) const;

private:
    int m_resourceId;
    std::span<const KvTrayMenuItem> m_items;
};

}  // namespace kv
