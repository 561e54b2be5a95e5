#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string>

#include "platform/WindowMessages.h"

namespace kv {

class KvTrayMenu;

// What the tray icon record asks of the desktop.
enum class KvNotifyIconCommand { kAdd, kModify, kDelete };

// The tray icon record, as the tray hands it to a back-end: the window the
// icon reports to, its identifier, what the record carries (the flags), the
// callback message, the icon image and the tip.
struct KvNotifyIconData {
    static constexpr uint32_t kMessage = 0x1;  // callbackMessage is set
    static constexpr uint32_t kIcon = 0x2;     // iconFile is meant (it may still be empty: no image)
    static constexpr uint32_t kTip = 0x4;      // tip is set
    static constexpr std::size_t kTipSize = 128;

    platform::WindowHandle window = nullptr;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    // The 16 x 16 image; empty when it could not be found.
    std::string iconFile;
    // At most kTipSize - 1 characters.
    std::string tip;
};

struct KvPoint {
    int x = 0;
    int y = 0;
};

// How the tray shows itself: on a desktop's tray host, or nowhere. Every
// call may come from any thread; a back-end synchronises its own state.
class KvTrayBackend {
public:
    virtual ~KvTrayBackend() = default;
    KvTrayBackend(const KvTrayBackend&) = delete;
    KvTrayBackend& operator=(const KvTrayBackend&) = delete;

    // For the log: which back-end this is.
    [[nodiscard]] virtual const char* Name() const = 0;

    // Adds, changes or removes the icon of the record; true when done. Mouse
    // events on the icon reach record.window as record.callbackMessage with
    // the icon's identifier and the mouse message.
    virtual bool NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) = 0;

    // The menu that the desktop offers beside the icon; its items go to the
    // icon's window as WM_COMMAND.
    virtual void SetMenu(const KvTrayMenu& menu) = 0;

    // Where the pointer was when the icon was last clicked.
    [[nodiscard]] virtual KvPoint CursorPosition() const = 0;

    // Pops the menu up at a point; a chosen item reaches owner as WM_COMMAND.
    virtual void TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) = 0;

    // Shows the About box with its text. It does not hold the calling thread:
    // the agent's message loop goes on while the box is open.
    virtual void ShowAbout(platform::WindowHandle owner, const std::string& text) = 0;

    // Shows the upgrade notice and returns once it has closed (after
    // kUpgradeTimeoutMs or on its button).
    virtual void ShowUpgradeNotice(platform::WindowHandle owner) = 0;

protected:
    KvTrayBackend() = default;
};

}  // namespace kv
