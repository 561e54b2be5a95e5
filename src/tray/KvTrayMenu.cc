/*
 * Chooses the tray menu resource from the TrayLimited setting and looks items up by command or by
 * label. Both known resources share one table of four items, and any other resource id gets an
 * empty span.
 */
#include "tray/KvTrayMenu.h"

#include <cstring>

#include "device/KvSettings.h"
#include "tray/KvTrayResources.h"

namespace kv {
namespace {

constexpr KvTrayMenuItem kItems[] = {
    {kCommandLaunchJyphoto, "Launch Jyphotoshare"},
    {kCommandLaunchJyshare, "Launch Jyshare"},
    {kCommandAbout, "About..."},
    {kCommandExit, "Exit"},
};

}  // namespace

KvTrayMenu KvTrayMenu::Load() {
    const KvSettingText limited(KvSettings::Instance()->GetSetting("TrayLimited"));
    // The full menu is chosen when limited tests false or holds exactly "0". Any other text, such
    // as "1" or "no", chooses the limited menu.
    return KvTrayMenu(limited && std::strcmp(limited.get(), "0") != 0 ? kTrayMenuLimited : kTrayMenuFull);
}

KvTrayMenu::KvTrayMenu(int resourceId) : m_resourceId(resourceId) {
    if (resourceId == kTrayMenuFull || resourceId == kTrayMenuLimited) {
        m_items = kItems;
    }
}

const KvTrayMenuItem* KvTrayMenu::FindCommand(int command) const {
    for (const KvTrayMenuItem& item : m_items) {
        if (item.command == command) {
            return &item;
        }
    }
    return nullptr;
}

const KvTrayMenuItem* KvTrayMenu::FindLabel(std::string_view label) const {
    for (const KvTrayMenuItem& item : m_items) {
        if (label == item.label) {
            return &item;
        }
    }
    return nullptr;
}

}  // namespace kv
