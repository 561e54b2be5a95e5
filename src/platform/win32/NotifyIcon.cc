#include "platform/NotifyIcon.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/Win32.h"
// Shell_NotifyIcon: the shell's part of the API, which WIN32_LEAN_AND_MEAN
// leaves out of windows.h; after it, as it needs windows.h's types.
#include <shellapi.h>

namespace platform {
namespace {

// The record's second version, which every system since Windows 2000 takes.
constexpr DWORD kRecordSize = NOTIFYICONDATAA_V2_SIZE;
constexpr int kIconSize = 16;

// An icon loaded from the program's resources, destroyed once the system has
// taken its copy.
class LoadedIcon {
public:
    explicit LoadedIcon(int resource)
        : m_icon(resource == 0 ? nullptr
                               : static_cast<HICON>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(resource),
                                                               IMAGE_ICON, kIconSize, kIconSize, 0))) {}
    ~LoadedIcon() {
        if (m_icon != nullptr) {
            DestroyIcon(m_icon);
        }
    }
    LoadedIcon(const LoadedIcon&) = delete;
    LoadedIcon& operator=(const LoadedIcon&) = delete;

    [[nodiscard]] HICON Get() const { return m_icon; }

private:
    const HICON m_icon;
};

DWORD ToNative(NotifyIcon::Command command) {
    switch (command) {
        case NotifyIcon::Command::kAdd:
            return NIM_ADD;
        case NotifyIcon::Command::kModify:
            return NIM_MODIFY;
        case NotifyIcon::Command::kDelete:
            return NIM_DELETE;
    }
    return NIM_ADD;
}

}  // namespace

bool NotifyIcon::Notify(Command command, const Record& record) {
    NOTIFYICONDATAA data{};
    data.cbSize = kRecordSize;
    data.hWnd = reinterpret_cast<HWND>(record.window);
    data.uID = record.id;
    if (record.callbackMessage != 0) {
        data.uFlags |= NIF_MESSAGE;
        data.uCallbackMessage = record.callbackMessage;
    }
    const LoadedIcon icon(command == Command::kDelete ? 0 : record.iconResource);
    if (record.iconResource != 0 && command != Command::kDelete) {
        // Sent without an image when the resource cannot be loaded.
        data.uFlags |= NIF_ICON;
        data.hIcon = icon.Get();
    }
    if (record.tip) {
        data.uFlags |= NIF_TIP;
        const std::size_t length = std::min(record.tip->size(), sizeof data.szTip - 1);
        std::memcpy(data.szTip, record.tip->data(), length);
        data.szTip[length] = '\0';
    }
    return Shell_NotifyIconA(ToNative(command), &data) != FALSE;
}

NotifyIcon::Point NotifyIcon::CursorPosition() {
    POINT point{};
    if (!GetCursorPos(&point)) {
        return {};
    }
    return {static_cast<int>(point.x), static_cast<int>(point.y)};
}

}  // namespace platform
