/*
 * Tests Process on POSIX by starting small shell scripts that record their own pid and arguments
 * in a file named started beside them, then reading that file back. SpawnNoWait is checked for how
 * it resolves a program name: from the current directory for a bare name, as given for a path with
 * a slash, and never through PATH. It is also checked for how it passes arguments and environment
 * entries, and for reaping finished children. Find is checked for its lookup order, and
 * ProgramFolder for naming the test binary's folder. WaitForStart polls until the rename makes the
 * record appear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Process.h"
#include "support/Environment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using platform::Process;
namespace fs = std::filesystem;

namespace {

// Upper bound both for waiting on a script's record and for waiting until its process vanishes.
constexpr auto kTimeout = std::chrono::seconds(10);

// A script that writes its pid and its arguments to "started" beside it,
// whole (written aside, then renamed).
void WriteRecordingScript(const fs::path& path) {
    // A record reads, for example, "1234 2|-kbx|two words": the pid, the argument count, then the
    // first two arguments.
    kvtest::WriteFile(path,
                      "#!/bin/sh\n"
                      "dir=$(dirname \"$0\")\n"
                      "printf '%s %s|%s|%s\\n' \"$$\" \"$#\" \"$1\" \"$2\" > \"$dir/started.tmp\"\n"
                      "mv \"$dir/started.tmp\" \"$dir/started\"\n");
    // owner_all includes the execute bit, without which the script cannot be run.
    fs::permissions(path, fs::perms::owner_all);
}

// What the script recorded once it has run.
std::string WaitForStart(const fs::path& dir) {
    const fs::path started = dir / "started";
    // An empty string means the wait timed out, which callers check with empty().
    if (!kvtest::WaitUntil([&] { return fs::exists(started); }, kTimeout)) {
        return {};
    }
    return kvtest::ReadFile(started);
}

// Reads the leading pid from a record. The result is 0 if the record does not start with a number.
pid_t PidOf(const std::string& record) {
    std::istringstream in(record);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

}  // namespace

TEST(ProcessTest, BareNameRunsFromTheCurrentDirectoryAndIsReaped) {
    kvtest::ScopedWorkDir work;
    WriteRecordingScript(work.Path() / "kavboot.exe");
    ASSERT_TRUE(Process::SpawnNoWait("kavboot.exe"));

    const std::string record = WaitForStart(work.Path());
    ASSERT_FALSE(record.empty());
    // Cutting at the first space drops the pid, which differs on every run. " 0||" means no
    // arguments reached the script.
    EXPECT_EQ(record.substr(record.find(' ')), " 0||\n");  // the name alone
    const pid_t pid = PidOf(record);
    ASSERT_GT(pid, 0);
    // Once it has ended nothing of it remains: no zombie under this process.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, kTimeout));
}

TEST(ProcessTest, ArgumentsFollowTheName) {
    kvtest::ScopedWorkDir work;
    WriteRecordingScript(work.Path() / "launch.sh");
    ASSERT_TRUE(Process::SpawnNoWait("launch.sh", {"-kbx", "two words"}));
    const std::string record = WaitForStart(work.Path());
    ASSERT_FALSE(record.empty());
    // Two arguments arrive separately even though the second holds a space, so no shell word
    // splitting takes place.
    EXPECT_EQ(record.substr(record.find(' ')), " 2|-kbx|two words\n");
}

TEST(ProcessTest, PathWithASlashIsUsedAsGiven) {
    kvtest::TempDir programs;
    // The working directory is a different folder, so the program can be reached only through its
    // full path.
    kvtest::ScopedWorkDir elsewhere;
    WriteRecordingScript(programs.Path() / "tool");
    ASSERT_TRUE(Process::SpawnNoWait((programs.Path() / "tool").string()));
    EXPECT_FALSE(WaitForStart(programs.Path()).empty());
    EXPECT_FALSE(fs::exists(elsewhere.Path() / "started"));
}

TEST(ProcessTest, ProgramsThatCannotRunAreReported) {
    kvtest::ScopedWorkDir work;
    kvtest::WriteFile(work.Path() / "plain.txt", "#!/bin/sh\nexit 0\n");  // not executable
    fs::create_directory(work.Path() / "folder");
    // Each name fails for a different reason: no such file, a file without the execute bit, a
    // directory, a name found only on the search path, and an empty name.
    for (const char* program : {"missing.exe", "plain.txt", "folder", "sh", ""}) {
        EXPECT_FALSE(Process::SpawnNoWait(program)) << program;  // "sh": the search path is not used
    }
}

TEST(ProcessTest, EnvironmentEntriesReplaceOrAddToTheInheritedOnes) {
    kvtest::ScopedWorkDir work;
    // The guard confines these variable settings to this test.
    kvtest::EnvironmentGuard environment({"KV_PROCESS_TEST_KEPT", "KV_PROCESS_TEST_REPLACED"});
    environment.Set("KV_PROCESS_TEST_KEPT", "kept");
    environment.Set("KV_PROCESS_TEST_REPLACED", "old");
    kvtest::WriteFile(work.Path() / "env.sh",
                      "#!/bin/sh\n"
                      "echo \"$KV_PROCESS_TEST_KEPT|$KV_PROCESS_TEST_REPLACED|$KV_PROCESS_TEST_ADDED\" > env.tmp\n"
                      "mv env.tmp started\n");
    fs::permissions(work.Path() / "env.sh", fs::perms::owner_all);
    ASSERT_TRUE(Process::SpawnNoWait("env.sh", {}, {"KV_PROCESS_TEST_REPLACED=new", "KV_PROCESS_TEST_ADDED=added"}));
    // "kept|new|added" shows all three at once: the inherited value passed through, the replaced
    // value, and the added one.
    EXPECT_EQ(WaitForStart(work.Path()), "kept|new|added\n");
}

TEST(ProcessTest, FindLooksAsNamedThenOnThePath) {
    // One row per case: where copies of the program are placed, and where Find should report it.
    struct Case {
        const char* name;
        bool inWorkDir;
        bool workDirExecutable;
        bool onPath;
        const char* expected;  // "work", "path" or "" (not found)
    };
    const Case cases[] = {
        {"AsNamedComesFirst", true, true, true, "work"},
        {"ThenThePath", false, false, true, "path"},
        {"NotExecutableIsPassedOver", true, false, true, "path"},
        {"NowhereIsNotFound", false, false, false, ""},
    };
    for (const Case& each : cases) {
        kvtest::ScopedWorkDir work;
        const fs::path bin = work.Root() / "bin";
        fs::create_directories(bin);
        kvtest::EnvironmentGuard environment({"PATH"});
        // /nonexistent comes first to show that a missing folder on PATH is skipped rather than
        // treated as an error.
        environment.Set("PATH", "/nonexistent:" + bin.string());
        const std::string program = "KV PROCESS TEST.EXE";  // in no folder of the system
        if (each.inWorkDir) {
            WriteRecordingScript(work.Path() / program);
            if (!each.workDirExecutable) {
                // Read and write only, so the work-directory copy exists but cannot run.
                fs::permissions(work.Path() / program, fs::perms::owner_read | fs::perms::owner_write);
            }
        }
        if (each.onPath) {
            WriteRecordingScript(bin / program);
        }
        const std::optional<std::string> found = Process::Find(program);
        // A work-directory hit is reported with a "./" prefix and a PATH hit as the folder joined
        // with the name. Not found gives an empty optional, compared here as "".
        const std::string expected = std::string(each.expected) == "work"   ? "./" + program
                                     : std::string(each.expected) == "path" ? (bin / program).string()
                                                                            : "";
        EXPECT_EQ(found.value_or(""), expected) << each.name;
    }
}

TEST(ProcessTest, FindTakesANameWithASlashAsGiven) {
    kvtest::ScopedWorkDir work;
    WriteRecordingScript(work.Path() / "tool");
    EXPECT_EQ(Process::Find("./tool").value_or(""), "./tool");
    // bin/sh contains a slash, so it is looked up from the working directory, where it does not
    // exist.
    EXPECT_FALSE(Process::Find("bin/sh"));  // relative to here, not to PATH's folders
    EXPECT_EQ(Process::Find("/bin/sh").value_or(""), "/bin/sh");
    // An empty name is never found.
    EXPECT_FALSE(Process::Find(""));
}

TEST(ProcessTest, ProgramFolderHoldsThisProgram) {
    const std::string folder = Process::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    // The test binary's own name must be inside the returned folder, which ties ProgramFolder to
    // the running executable rather than to the working directory.
    EXPECT_TRUE(fs::exists(fs::path(folder) / "window_posix_tests"));
}
