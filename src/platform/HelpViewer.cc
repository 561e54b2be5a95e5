#include "platform/HelpViewer.h"

// What every platform shares: the search is made once and remembered. Where
// a viewer is and how it opens an address are the back-end's.

namespace platform {

std::optional<std::string> HelpViewer::Find() {
    std::lock_guard guard(m_lock);
    if (!m_searched) {
        m_searched = true;
        m_viewer = Search(m_names);
    }
    return m_viewer;
}

HelpViewer::ShowResult HelpViewer::Show(const std::string& address) {
    const std::optional<std::string> viewer = Find();
    if (!viewer) {
        return ShowResult::kNoViewer;
    }
    return Open(*viewer, address) ? ShowResult::kShown : ShowResult::kFailed;
}

void HelpViewer::SetNames(std::vector<std::string> names) {
    std::lock_guard guard(m_lock);
    m_names = std::move(names);
    m_searched = false;
    m_viewer.reset();
}

}  // namespace platform
