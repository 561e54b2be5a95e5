/*
 * Checks Process::SpawnNoWait by launching small shell scripts that record their own pid and
 * arguments beside themselves, then polling for that record for up to ten seconds. Each case runs
 * in a fresh temporary working directory, so a bare program name is looked up there and nowhere
 * else. The cases cover the bare name, argument passing, a path containing a slash, programs that
 * cannot run, and that a finished child is collected so that its /proc entry goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using platform::Process;
namespace fs = std::filesystem;

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

// A script that writes its pid and its arguments to "started" beside it,
// whole (written aside, then renamed).
void WriteRecordingScript(const fs::path& path) {
    // The record is one line, "pid argc|first|second", so a run with no arguments records "<pid>
    // 0||" and callers compare everything from the first space on.
    kvtest::WriteFile(path,
                      "#!/bin/sh\n"
                      "dir=$(dirname \"$0\")\n"
                      "printf '%s %s|%s|%s\\n' \"$$\" \"$#\" \"$1\" \"$2\" > \"$dir/started.tmp\"\n"
                      "mv \"$dir/started.tmp\" \"$dir/started\"\n");
    // Without the execute bit the script would count as a program that cannot run, as plain.txt
    // shows in the last test.
    fs::permissions(path, fs::perms::owner_all);
}

// What the script recorded once it has run.
std::string WaitForStart(const fs::path& dir) {
    const fs::path started = dir / "started";
    // An empty string means the timeout passed. Because the script renames its record into place,
    // the file existing means its line is already complete.
    if (!kvtest::WaitUntil([&] { return fs::exists(started); }, kTimeout)) {
        return {};
    }
    return kvtest::ReadFile(started);
}

pid_t PidOf(const std::string& record) {
    std::istringstream in(record);
    // Stays 0 when the record does not start with a number, and the caller's ASSERT_GT rejects
    // that.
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
    EXPECT_EQ(record.substr(record.find(' ')), " 0||\n");  // the name alone
    const pid_t pid = PidOf(record);
    // A zombie keeps its /proc entry until it is reaped, so the check below passes only if the
    // ended child is collected without this process waiting for it.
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
    EXPECT_EQ(record.substr(record.find(' ')), " 2|-kbx|two words\n");
}

TEST(ProcessTest, PathWithASlashIsUsedAsGiven) {
    kvtest::TempDir programs;
    kvtest::ScopedWorkDir elsewhere;
    WriteRecordingScript(programs.Path() / "tool");
    // The script writes beside itself, so the record must appear under programs and not in the
    // working directory, which shows the slashed path was not resolved against it.
    ASSERT_TRUE(Process::SpawnNoWait((programs.Path() / "tool").string()));
    EXPECT_FALSE(WaitForStart(programs.Path()).empty());
    EXPECT_FALSE(fs::exists(elsewhere.Path() / "started"));
}

TEST(ProcessTest, ProgramsThatCannotRunAreReported) {
    kvtest::ScopedWorkDir work;
    kvtest::WriteFile(work.Path() / "plain.txt", "#!/bin/sh\nexit 0\n");  // not executable
    fs::create_directory(work.Path() / "folder");
    // A missing file, a file without the execute bit, a directory, a name found only on the search
    // path, and the empty name must each make SpawnNoWait return false.
    for (const char* program : {"missing.exe", "plain.txt", "folder", "sh", ""}) {
        EXPECT_FALSE(Process::SpawnNoWait(program)) << program;  // "sh": the search path is not used
    }
}
