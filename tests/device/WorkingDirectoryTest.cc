/*
 * Runs copies of the working-directory probe through the shell in chosen folders, then compares
 * the first line each prints and its exit status with what the case expects. A kav.ini in the
 * starting folder keeps that folder. A copy named KvServer moves to its own folder even when
 * started elsewhere. A copy under another name, in a folder without kav.ini, prints "failed" and
 * exits 1.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs program in folder and returns the first line it prints and its exit status.
std::pair<std::string, int> RunIn(const fs::path& program, const fs::path& folder) {
    // The paths are single-quoted so that a folder name with spaces reaches the shell as one word;
    // if cd fails, the && keeps the program from running at all.
    const std::string command = "cd '" + folder.string() + "' && '" + program.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {"popen failed", -1};
    }
    std::array<char, 4096> line{};
    // Only the first line counts: fgets stops at the newline or after 4095 characters, and a
    // program that prints nothing yields an empty string.
    std::string output = std::fgets(line.data(), line.size(), pipe) != nullptr ? line.data() : "";
    const int status = pclose(pipe);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    // A child ended by a signal reports -1, so it can never be mistaken for an exit code of 0 or
    // 1.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(WorkingDirectoryTest, KavIniInTheCurrentDirectoryIsKept) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "kav.ini", "[Kavlane]\n");
    // Compared in canonical form because getcwd reports the folder with symbolic links resolved,
    // while the temporary path may still contain them.
    EXPECT_EQ(RunIn(KV_WORKDIR_PROBE, dir.Path()), std::make_pair(fs::canonical(dir.Path()).string(), 0));
}

TEST(WorkingDirectoryTest, ExecutableFolderBecomesTheWorkingDirectory) {
    kvtest::TempDir dir;
    // A folder above the installation that carries the name too must not confuse it.
    const fs::path install = dir.Path() / "KvServer-1.0" / "app";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    fs::copy_file(KV_WORKDIR_PROBE, install / "KvServer");
    fs::permissions(install / "KvServer", fs::perms::owner_all);
    EXPECT_EQ(RunIn(install / "KvServer", elsewhere), std::make_pair(fs::canonical(install).string(), 0));
}

TEST(WorkingDirectoryTest, FailsWhenNeitherWorks) {
    kvtest::TempDir dir;
    const fs::path probe = dir.Path() / "probe";  // a path without the agent's name
    fs::copy_file(KV_WORKDIR_PROBE, probe);
    fs::permissions(probe, fs::perms::owner_all);
    EXPECT_EQ(RunIn(probe, dir.Path()), std::make_pair(std::string("failed"), 1));
}
