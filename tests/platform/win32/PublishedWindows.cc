#include "PublishedWindows.h"

#include <string>

#include <windows.h>

namespace kvtest {
namespace {

// The windows of the platform layer in this process whose class is named:
// the others are the system's (the input method's, for one) or windows made
// without a class name, which get the layer's default class "KvWindow".
BOOL CALLBACK CountOwn(HWND window, LPARAM count) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char className[256] = {};
    GetClassNameA(window, className, sizeof className);
    const auto module = reinterpret_cast<HMODULE>(GetClassLongPtrA(window, GCLP_HMODULE));
    if (process == GetCurrentProcessId() && module == GetModuleHandleA("kvcore.dll") &&
        std::string(className) != "KvWindow") {
        ++*reinterpret_cast<int*>(count);
    }
    return TRUE;
}

}  // namespace

int PublishedWindowEntries() {
    int count = 0;
    EnumWindows(&CountOwn, reinterpret_cast<LPARAM>(&count));
    return count;
}

int EntriesPerPublishedWindow() { return 1; }

}  // namespace kvtest
