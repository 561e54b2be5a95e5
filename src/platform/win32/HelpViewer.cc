/*
 * Finds and drives the HTML Help library. Search tries the library that the registry names under
 * the classes root first, then the given names, and returns the first one that loads and exports
 * the entry. Open loads the chosen library again and asks it to show one address as a topic. A
 * name without a path is found by the system's usual library search.
 */
#include "platform/HelpViewer.h"

#include "platform/win32/RegistryKey.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

constexpr const char* kHtmlHelpClass = "CLSID\\{ADB880A6-D8FF-11CF-9377-00AA003B7A11}\\InprocServer32";
constexpr WORD kHtmlHelpOrdinal = 14;  // HtmlHelpA
constexpr UINT kDisplayTopic = 0;      // HH_DISPLAY_TOPIC

using HtmlHelpFunction = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);

// The library's entry, loading it when needed. The library stays loaded for
// the rest of the run: the help window it opens lives on after the call.
HtmlHelpFunction EntryOf(const std::string& library) {
    const HMODULE module = LoadLibraryA(library.c_str());
    if (module == nullptr) {
        return nullptr;
    }
    // The entry is looked up by ordinal, not by name; a library that lacks it is unloaded again.
    const FARPROC entry = GetProcAddress(module, MAKEINTRESOURCEA(kHtmlHelpOrdinal));
    if (entry == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    return reinterpret_cast<HtmlHelpFunction>(reinterpret_cast<void*>(entry));
}

}  // namespace

std::vector<std::string> HelpViewer::DefaultNames() { return {"hhctrl.ocx"}; }

std::optional<std::string> HelpViewer::Search(const std::vector<std::string>& names) {
    std::vector<std::string> candidates;
    if (const std::optional<RegistryKey> key = RegistryKey::Open(RegistryRoot::kClassesRoot, kHtmlHelpClass)) {
        if (std::optional<std::string> file = key->Text("", MAX_PATH); file && !file->empty()) {
            candidates.push_back(std::move(*file));
        }
    }
    candidates.insert(candidates.end(), names.begin(), names.end());
    for (const std::string& candidate : candidates) {
        if (EntryOf(candidate) != nullptr) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool HelpViewer::Open(const std::string& viewer, const std::string& address) {
    const HtmlHelpFunction entry = EntryOf(viewer);
    // There is no owner window and no extra data; success means the returned help window handle is
    // non-null.
    return entry != nullptr && entry(nullptr, address.c_str(), kDisplayTopic, 0) != nullptr;
}

}  // namespace platform
