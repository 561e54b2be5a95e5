// "KvServer --check" as a user runs it on a good, a bad and a garbage
// kav.ini: one line for each problem, its status, and nothing started or
// written; and an agent started on garbage says so and leaves it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;

namespace {

// The bytes are used only as an opaque file that is not a settings file.
constexpr const char* kGarbage = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x02\x80garbage=1\n";
// The explicit length keeps the embedded NUL bytes, which a plain C-string constructor would cut
// off at the first NUL.
constexpr std::size_t kGarbageSize = 30;

// Every file below a folder with its content: what "writes nothing" compares.
std::vector<std::string> Snapshot(const fs::path& folder) {
    // Folders record "<folder>" instead of content, so an added empty folder also changes the
    // snapshot.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(fs::relative(entry.path(), folder).string() + "=" +
                          (entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>")));
    }
    // Directory iteration order is unspecified, so sorting makes two snapshots comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct CheckRun {
    int status;
    std::string output;
};

// KvServer with the arguments in folder (its working directory), its
// runtime folder an empty one beside it.
CheckRun RunCheck(const fs::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {KV_SERVER_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    kvtest::SpawnOptions options;
    options.workDir = folder;
    options.captureOutput = true;
    // Standard error goes to a file beside the folder, not inside it, so the settings folder stays
    // as written.
    options.errorFile = folder.parent_path() / "check-errors.txt";
    // The runtime folder points at an empty folder beside the settings folder, so anything the
    // check created there would show up in the snapshot.
    options.environment = {{"KV_RUNTIME_DIR", (folder.parent_path() / "runtime").string()}};
    kvtest::ChildProcess check(command, options);
    CheckRun run;
    // Output is read to its end before waiting, so the child is not left blocked on a full pipe.
    run.output = check.ReadAll(std::chrono::seconds(30));
    run.status = check.Wait(std::chrono::seconds(30));
    return run;
}

struct FileCase {
    const char* what;
    std::string content;
    int status;
    std::string output;  // "@WWW@" stands for the web root
};

// gtest prints a parameter through this operator, so failures name the case by its what text.
std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.what; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not rescanned; for example, "kav.ini" to "./kav.ini" moves past the new nine characters
    // instead of looping forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class SettingsCheckProcessTest : public testing::TestWithParam<FileCase> {};

}  // namespace

TEST_P(SettingsCheckProcessTest, OneLineEachAndTheStatusOfWhatItFound) {
    const FileCase& c = GetParam();
    kvtest::TempDir root;
    const fs::path folder = root.Path() / "folder";
    fs::create_directories(folder / "www");
    fs::create_directories(root.Path() / "runtime");
    // Both the file and the expected output use the real www path in place of @WWW@, so AppPath
    // can name a folder that exists.
    kvtest::WriteFile(folder / "kav.ini", Replace(c.content, "@WWW@", (folder / "www").string()));
    // The snapshot is taken under root, so it covers the settings folder, the runtime folder and
    // the error file beside them.
    const std::vector<std::string> before = Snapshot(root.Path());

    const CheckRun named = RunCheck(folder, {"--check", "kav.ini"});
    EXPECT_EQ(named.status, c.status);
    EXPECT_EQ(named.output, Replace(c.output, "@WWW@", (folder / "www").string()));
    EXPECT_EQ(ReadFile(root.Path() / "check-errors.txt"), "");

    // Without a name it reads ./kav.ini.
    const CheckRun current = RunCheck(folder, {"--check"});
    EXPECT_EQ(current.status, c.status);
    // With no file named, each "kav.ini" in the expected output becomes "./kav.ini", so
    // "kav.ini:4: error" is expected as "./kav.ini:4: error".
    EXPECT_EQ(current.output, Replace(Replace(c.output, "@WWW@", (folder / "www").string()), "kav.ini", "./kav.ini"));

    // Nothing started, nothing written: no log, no lock, no port file, the
    // settings as they were.
    fs::remove(root.Path() / "check-errors.txt");
    EXPECT_EQ(Snapshot(root.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsCheckProcessTest,
    testing::Values(
        FileCase{"a good file",
                 "[Kavlane]\nAppPath=@WWW@\nBrokerIP=127.0.0.1\nBrokerPort=8080\nBrokerSecurePort=8443\nAppPort=0\n"
                 "LogLevel=1\n",
                 0, "kav.ini: no problems found\n"},
        FileCase{"a bad file",
                 "[Kavlane]\nAppPath=@WWW@/missing\nBrokerIP=127.0.0.1\nBrokerPrt=8080\nBrokerSecurePort=84430\n"
                 "AppPort=eighty\nLogLevel=9\nHeartbeatSleep=100\nDemoSetting=1\n",
                 1,
                 "kav.ini:2: error: AppPath @WWW@/missing is not a folder (it is not there): pages cannot be served\n"
                 "kav.ini:4: error: unknown key BrokerPrt; did you mean BrokerPort?\n"
                 "kav.ini:5: error: BrokerSecurePort=84430 is out of range (1 to 65535)\n"
                 "kav.ini:6: error: AppPort=eighty is not a number (the agent reads 0; 0 to 65535; 0 lets the system "
                 "choose)\n"
                 "kav.ini:7: error: LogLevel=9 is out of range (0 to 4; 0 off, 1 errors to 4 detail)\n"
                 "kav.ini:8: error: HeartbeatSleep=100 is out of range (10000 to 3600000; milliseconds; outside it "
                 "the agent polls every 60000)\n"
                 "kav.ini:9: warning: unknown key DemoSetting: the agent does not read it (a module or a broker "
                 "message may)\n"
                 "kav.ini: error: BrokerPort is not set: the agent cannot reach the broker\n"
                 "kav.ini: 7 errors, 1 warning\n"},
        FileCase{"garbage", std::string(kGarbage, kGarbageSize), 1,
                 "kav.ini: error: not a settings file: it holds bytes that are no text (0x1a at byte 6); the agent "
                 "reads every setting as its default\n"
                 "kav.ini: 1 error, 0 warnings\n"}));

TEST(SettingsCheckCommand, AMissingFileAndAWrongCommandLine) {
    kvtest::TempDir root;
    const fs::path folder = root.Path() / "folder";
    fs::create_directories(folder);
    const CheckRun missing = RunCheck(folder, {"--check", "other.ini"});
    // A missing file is an error finding with status 1, unlike a wrong command line, which gets
    // status 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "other.ini: error: no settings file: it is not there\nother.ini: 1 error, 0 warnings\n");

    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"--check", "a.ini", "b.ini"}, {"-kbx", "--check"}, {"--check", "--quiet"}}) {
        const CheckRun run = RunCheck(folder, wrong);
        EXPECT_EQ(run.status, 2) << wrong[0];
        EXPECT_EQ(run.output, "");
        // Each wrong command line writes nothing to standard output and starts its error output
        // with the usage line.
        EXPECT_EQ(ReadFile(root.Path() / "check-errors.txt").rfind("usage: KvServer --check [FILE]\n", 0), 0u);
        fs::remove(root.Path() / "check-errors.txt");
    }
    // None of the runs created anything in the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

// An agent started on garbage says what its kav.ini is instead of guessing
// from what fails later, and never appends settings to it.
TEST(SettingsCheckCommand, AnAgentOnGarbageSaysSoAndLeavesItAlone) {
    kvtest::AgentProcess agent;
    const std::string garbage(kGarbage, kGarbageSize);
    kvtest::WriteFile(agent.WorkDir() / "kav.ini", garbage);
    agent.Start();
    const fs::path output = agent.Root() / "agent-output.txt";
    // The wait is on the device line in the captured output, which shows the agent got through
    // start-up far enough to report.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return ReadFile(output).find("KvServer: device ") != std::string::npos; },
                                  std::chrono::seconds(30)))
        << ReadFile(output);
    ASSERT_GT(agent.WaitForPort(), 0) << ReadFile(output);
    EXPECT_EQ(agent.Stop(), 0);
    const std::string said = ReadFile(output);
    EXPECT_NE(said.find("KvServer: settings " + (agent.WorkDir() / "kav.ini").string() +
                        " (not a settings file: it holds bytes that are no text (0x1a at byte 6); every setting "
                        "reads as its default and none is written; see KvServer --check)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("KvServer: web root (none: AppPath is not set; pages cannot be served)\n"), std::string::npos)
        << said;
    // The settings problem must be reported as such, not as a broker that could not be reached.
    EXPECT_EQ(said.find("could not be reached"), std::string::npos) << said;
    // The garbage file stays byte for byte as written, so the agent appended no settings to it.
    EXPECT_EQ(ReadFile(agent.WorkDir() / "kav.ini"), garbage);
}
