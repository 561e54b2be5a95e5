#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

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

// Makes a fresh temporary folder the current directory for the object's life
// and returns to the previous one at the end.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::filesystem::path m_previous;
};

// Whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace kvtest
