#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// kav.ini entries of section Kavlane, in the order they are written.
using Settings = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object ends.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The work folder of a test: a fresh temporary folder (or the folder below
// it, made here) is the current directory for the object's life, with the
// agent's state in it: kav.ini and the debug log. At the end the log instance
// is released (it reads kav.ini again when next used) while still in the
// folder, then the previous directory is current again.
class ScopedWorkDir {
public:
    explicit ScopedWorkDir(const std::filesystem::path& below = {});
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    // The current directory.
    [[nodiscard]] const std::filesystem::path& Path() const { return m_path; }
    // The temporary folder (the current directory's parent when below was given).
    [[nodiscard]] const std::filesystem::path& Root() const { return m_dir.Path(); }

    // Replaces ./kav.ini: section Kavlane holding lines ("key=value\n" each)
    // or the given entries.
    static void WriteSettings(const std::string& lines);
    static void WriteSettings(const Settings& entries);
    // Has the log read kav.ini anew (its level, LogReset) and starts from an
    // empty debug log.
    static void RestartLog();

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

// Text of a kav.ini with section Kavlane holding the entries.
[[nodiscard]] std::string SettingsText(const Settings& entries);
// entries with the "key=value" lines of overrides applied: a key already
// present gets the new value in its place, others are added at the end.
[[nodiscard]] Settings WithOverrides(Settings entries, const std::string& overrides);

// Whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace kvtest
