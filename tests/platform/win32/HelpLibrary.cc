// A stand-in for the HTML Help library: its entry number 14 (HtmlHelpA)
// keeps the address it was asked to show, which the test reads back.

#include <string>

#include <windows.h>

namespace {

std::string& Shown() {
    static std::string shown;
    return shown;
}

}  // namespace

extern "C" {

HWND WINAPI KvTestHtmlHelp(HWND owner, LPCSTR file, UINT command, DWORD_PTR data) {
    // Opens a topic only as the agent asks for it: no owner, HH_DISPLAY_TOPIC, no data.
    if (owner != nullptr || file == nullptr || command != 0 || data != 0) {
        return nullptr;
    }
    Shown() = file;
    return GetDesktopWindow();
}

const char* KvTestShownAddress() { return Shown().c_str(); }
}
