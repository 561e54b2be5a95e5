// ScopedWorkDir of the Windows build, which has no log yet: the folder part
// alone (support/ScopedWorkDir.cc also releases the log).
#include <filesystem>
#include <system_error>

#include "support/TempDir.h"

namespace kvtest {

ScopedWorkDir::ScopedWorkDir(const std::filesystem::path& below)
    : m_path(below.empty() ? m_dir.Path() : m_dir.Path() / below), m_previous(std::filesystem::current_path()) {
    std::filesystem::create_directories(m_path);
    std::filesystem::current_path(m_path);
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

void ScopedWorkDir::WriteSettings(const std::string& lines) { WriteFile("kav.ini", "[Kavlane]\n" + lines); }

void ScopedWorkDir::WriteSettings(const Settings& entries) { WriteFile("kav.ini", SettingsText(entries)); }

}  // namespace kvtest
