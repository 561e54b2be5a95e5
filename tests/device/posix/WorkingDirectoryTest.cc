#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs program in folder and returns the first line it prints and its exit status.
std::pair<std::string, int> RunIn(const fs::path& program, const fs::path& folder) {
    kvtest::SpawnOptions options;
    options.workDir = folder;
    options.captureOutput = true;
    kvtest::ChildProcess child({program.string()}, options);
    std::string output = child.ReadLine(std::chrono::seconds(30));
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return {output, child.Wait(std::chrono::seconds(30))};
}

}  // namespace

TEST(WorkingDirectoryTest, KavIniInTheCurrentDirectoryIsKept) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "kav.ini", "[Kavlane]\n");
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
    kvtest::WriteFile(install / "kav.ini", "[Kavlane]\n");
    EXPECT_EQ(RunIn(install / "KvServer", elsewhere), std::make_pair(fs::canonical(install).string(), 0));
}

// Without a kav.ini beside it either, the program's folder is no working
// folder: nothing is entered, so nothing is written there.
TEST(WorkingDirectoryTest, ExecutableFolderWithoutSettingsIsRefused) {
    kvtest::TempDir dir;
    const fs::path install = dir.Path() / "app";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    fs::copy_file(KV_WORKDIR_PROBE, install / "KvServer");
    fs::permissions(install / "KvServer", fs::perms::owner_all);
    EXPECT_EQ(RunIn(install / "KvServer", elsewhere), std::make_pair(std::string("failed"), 1));
    EXPECT_FALSE(fs::exists(install / "kav.ini"));
}

TEST(WorkingDirectoryTest, FailsWhenNeitherWorks) {
    kvtest::TempDir dir;
    const fs::path probe = dir.Path() / "probe";  // a path without the agent's name
    fs::copy_file(KV_WORKDIR_PROBE, probe);
    fs::permissions(probe, fs::perms::owner_all);
    EXPECT_EQ(RunIn(probe, dir.Path()), std::make_pair(std::string("failed"), 1));
}
