// Starting programs on Windows: a copy of platform_test_recorder (linked
// statically, so it runs in any folder) records how it was started.
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <windows.h>

#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/win32/ProgramProcess.h"

using platform::Process;
namespace fs = std::filesystem;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

void CopyRecorder(const fs::path& to) { fs::copy_file(kvtest::ProgramBeside("platform_test_recorder.exe"), to); }

// What the recorder wrote once it has run: "<pid>|<count>|<argv[0]>|..." and
// the line of environment values.
std::string WaitForStart(const fs::path& dir) {
    // The whole record: its two lines. (Under a loaded Wine the file has been
    // seen before its content could be read.)
    const fs::path started = dir / "started";
    std::string record;
    kvtest::WaitUntil(
        [&] {
            record = kvtest::ReadFile(started);
            return std::count(record.begin(), record.end(), '\n') == 2;
        },
        kTimeout);
    return record;
}

std::string WithoutPid(const std::string& record) { return record.substr(record.find('|')); }

// Sets or removes an environment variable of this process for the object's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        char previous[4096];
        const DWORD length = GetEnvironmentVariableA(name, previous, sizeof previous);
        if (length > 0 && length < sizeof previous) {
            m_previous = std::string(previous, length);
        }
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableA(m_name.c_str(), m_previous ? m_previous->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace

TEST(ProcessTest, BareNameRunsFromTheCurrentDirectory) {
    kvtest::ScopedWorkDir work;
    CopyRecorder(work.Path() / "kavboot.exe");
    ASSERT_TRUE(Process::SpawnNoWait("kavboot.exe"));
    const std::string record = WaitForStart(work.Path());
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(WithoutPid(record), "|0|kavboot.exe\n||\n");  // the name alone
    // It ends by itself: nothing of it is kept waiting.
    const DWORD pid = std::stoul(record.substr(0, record.find('|')));
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}

TEST(ProcessTest, ArgumentsFollowTheNameAsGiven) {
    kvtest::ScopedWorkDir work;
    CopyRecorder(work.Path() / "launch.exe");
    // Blanks, quotes and backslashes each reach the program as they are.
    ASSERT_TRUE(Process::SpawnNoWait(
        "launch.exe", {"-kbx", "two words", "", "say \"hi\"", "C:\\folder\\", "back\\\\slash\"quote", "\t"}));
    const std::string record = WaitForStart(work.Path());
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(WithoutPid(record),
              "|7|launch.exe|-kbx|two words||say \"hi\"|C:\\folder\\|back\\\\slash\"quote|\t\n||\n");
}

TEST(ProcessTest, PathWithASeparatorIsUsedAsGiven) {
    kvtest::TempDir programs;
    kvtest::ScopedWorkDir elsewhere;
    CopyRecorder(programs.Path() / "tool.exe");
    ASSERT_TRUE(Process::SpawnNoWait((programs.Path() / "tool.exe").string()));
    EXPECT_FALSE(WaitForStart(programs.Path()).empty());
    EXPECT_FALSE(fs::exists(elsewhere.Path() / "started"));
}

TEST(ProcessTest, ProgramsThatCannotRunAreReported) {
    kvtest::ScopedWorkDir work;
    kvtest::WriteFile(work.Path() / "plain.txt", "not a program");
    fs::create_directory(work.Path() / "folder");
    // "cmd.exe": in the system's folder, but the search path is not used.
    for (const char* program : {"missing.exe", "plain.txt", "folder", "cmd.exe", ""}) {
        EXPECT_FALSE(Process::SpawnNoWait(program)) << program;
    }
}

TEST(ProcessTest, EnvironmentEntriesReplaceOrAddToTheInheritedOnes) {
    kvtest::ScopedWorkDir work;
    const ScopedVariable kept("KV_PROCESS_TEST_KEPT", "kept");
    const ScopedVariable replaced("KV_PROCESS_TEST_REPLACED", "old");
    const ScopedVariable added("KV_PROCESS_TEST_ADDED", nullptr);
    CopyRecorder(work.Path() / "env.exe");
    // Names in any case: the system's are.
    ASSERT_TRUE(Process::SpawnNoWait("env.exe", {}, {"kv_process_test_replaced=new", "KV_PROCESS_TEST_ADDED=added"}));
    const std::string record = WaitForStart(work.Path());
    EXPECT_EQ(record.substr(record.find('\n') + 1), "kept|new|added\n");
}

TEST(ProcessTest, FindLooksAsNamedThenBesideThisProgramThenOnThePath) {
    struct Case {
        const char* name;
        bool inWorkDir;
        bool onPath;
        const char* expected;  // "work", "path" or "" (not found)
    };
    const Case cases[] = {
        {"AsNamedComesFirst", true, true, "work"},
        {"ThenThePath", false, true, "path"},
        {"NowhereIsNotFound", false, false, ""},
    };
    for (const Case& each : cases) {
        kvtest::ScopedWorkDir work;
        const fs::path bin = work.Root() / "bin";
        fs::create_directories(bin);
        const std::string path = "Z:\\nonexistent;" + bin.string();
        const ScopedVariable variable("PATH", path.c_str());
        const std::string program = "KV PROCESS TEST.EXE";  // in no folder of the system
        if (each.inWorkDir) {
            kvtest::WriteFile(work.Path() / program, "");
        }
        if (each.onPath) {
            kvtest::WriteFile(bin / program, "");
        }
        const std::string expected = std::string(each.expected) == "work"   ? ".\\" + program
                                     : std::string(each.expected) == "path" ? (bin / program).string()
                                                                            : "";
        EXPECT_EQ(Process::Find(program).value_or(""), expected) << each.name;
    }
    // Beside this program, before the path.
    const ScopedVariable variable("PATH", "Z:\\nonexistent");
    kvtest::ScopedWorkDir elsewhere;
    const std::string found = Process::Find("platform_test_recorder.exe").value_or("");
    EXPECT_EQ(fs::path(found), fs::path(kvtest::ProgramBeside("platform_test_recorder.exe")));
}

TEST(ProcessTest, FindTakesANameWithASeparatorAsGiven) {
    kvtest::ScopedWorkDir work;
    fs::create_directory(work.Path() / "sub");
    kvtest::WriteFile(work.Path() / "sub" / "tool.exe", "");
    EXPECT_EQ(Process::Find(".\\sub\\tool.exe").value_or(""), ".\\sub\\tool.exe");
    EXPECT_EQ(Process::Find("sub/tool.exe").value_or(""), "sub/tool.exe");
    EXPECT_FALSE(Process::Find("sub\\absent.exe"));
    EXPECT_FALSE(Process::Find("system32\\cmd.exe"));  // relative to here, not to PATH's folders
    EXPECT_FALSE(Process::Find(""));
}

TEST(ProcessTest, ProgramFolderHoldsThisProgram) {
    const std::string folder = Process::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::exists(fs::path(folder) / "window_tests.exe"));
}
