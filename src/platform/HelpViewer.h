#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The viewer of compiled help files ("mk:@MSITStore:<file>::/<topic>"
// addresses), looked for once and remembered, a failed search too, until
// the names to look for are replaced.
//
// Linux: a viewer program, the first of the names found on PATH; an address
// is handed to it as its one argument, and it runs without being waited for.
// Windows: the HTML Help library, the file named by the default value of
// HKEY_CLASSES_ROOT\CLSID\{ADB880A6-D8FF-11CF-9377-00AA003B7A11}\InprocServer32,
// or else the first of the names that loads (the system's search for
// libraries); it must export its HtmlHelpA entry as number 14, through which
// an address opens with HH_DISPLAY_TOPIC and no owner window.
class HelpViewer {
public:
    enum class ShowResult {
        kShown,
        kNoViewer,  // none found
        kFailed,    // the viewer would not start or open the address
    };

    // The names looked for when nothing else names a viewer.
    [[nodiscard]] static std::vector<std::string> DefaultNames();

    HelpViewer() : m_names(DefaultNames()) {}
    explicit HelpViewer(std::vector<std::string> names) : m_names(std::move(names)) {}
    HelpViewer(const HelpViewer&) = delete;
    HelpViewer& operator=(const HelpViewer&) = delete;

    // The viewer's file (program or library); nullopt when there is none.
    [[nodiscard]] std::optional<std::string> Find();
    // Opens address in the viewer.
    [[nodiscard]] ShowResult Show(const std::string& address);
    // Replaces the names and forgets an earlier search.
    void SetNames(std::vector<std::string> names);

private:
    // The back-end's search (posix/ and win32/HelpViewer.cc), and how it
    // hands an address to what it found.
    [[nodiscard]] static std::optional<std::string> Search(const std::vector<std::string>& names);
    [[nodiscard]] static bool Open(const std::string& viewer, const std::string& address);

    std::mutex m_lock;
    std::vector<std::string> m_names;
    bool m_searched = false;
    std::optional<std::string> m_viewer;
};

}  // namespace platform
