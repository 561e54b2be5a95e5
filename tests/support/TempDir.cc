#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log/KvLog.h"

namespace kvtest {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

ScopedWorkDir::ScopedWorkDir(const std::filesystem::path& below)
    : m_path(below.empty() ? m_dir.Path() : m_dir.Path() / below), m_previous(std::filesystem::current_path()) {
    std::filesystem::create_directories(m_path);
    std::filesystem::current_path(m_path);
}

ScopedWorkDir::~ScopedWorkDir() {
    KvLog::ReleaseInstance();
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

void ScopedWorkDir::WriteSettings(const std::string& lines) { WriteFile("kav.ini", "[Kavlane]\n" + lines); }

void ScopedWorkDir::WriteSettings(const Settings& entries) { WriteFile("kav.ini", SettingsText(entries)); }

void ScopedWorkDir::RestartLog() {
    KvLog::ReleaseInstance();
    (void)KvLog::GetInstance();
    std::filesystem::remove(kDebugLogFile);
}

std::string SettingsText(const Settings& entries) {
    std::string text = "[Kavlane]\n";
    for (const auto& [key, value] : entries) {
        text += key + "=" + value + "\n";
    }
    return text;
}

Settings WithOverrides(Settings entries, const std::string& overrides) {
    std::istringstream lines(overrides);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
        if (found != entries.end()) {
            found->second = value;
        } else {
            entries.emplace_back(key, value);
        }
    }
    return entries;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace kvtest
