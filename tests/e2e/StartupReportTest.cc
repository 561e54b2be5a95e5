/*
 * Runs the KvServer agent as a child process and checks what it reports on its output at startup:
 * where its settings, web root, port file and log are, which port it bound, and why it refuses to
 * run. Most tests start an AgentProcess, or spawn the binary directly through ChildProcess with
 * SpawnOptions taken from one. They then wait for a port or for a line in the captured output file
 * and match the expected text with Has. A second agent started beside a running one must end with
 * status 255 and leave the first's files as they were. Missing settings end with 253, a missing
 * -kbx with 254.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ReadFile;

namespace {

// What the agent tells the person who started it, on standard error.
std::string Output(const AgentProcess& agent) { return ReadFile(agent.Root() / "agent-output.txt"); }

// A plain substring test; an empty part matches any text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(StartupReportTest, ANormalStartSaysWhereEverythingIs) {
    AgentProcess agent;
    agent.Start();
    const int port = agent.WaitForPort();
    ASSERT_GT(port, 0);
    // The port can be known before the report is complete, so this waits up to 20 s for the port
    // file line before the output is read once for all checks.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Has(Output(agent), "port file "); }, std::chrono::seconds(20)));
    const std::string output = Output(agent);
    // Lines whose whole text is known end in "\n", so a longer path or trailing note would fail
    // them; the version and login lines are only prefixes because what follows them varies.
    for (const std::string& line : {
             std::string("KvServer: version "),
             "KvServer: settings " + (agent.WorkDir() / "kav.ini").string() + "\n",
             "KvServer: web root " + agent.WorkDir().string() + "\n",
             "KvServer: listening on port " + std::to_string(port) + " (AppPort 0: a free port was searched for)\n",
             "KvServer: port file " + (agent.Root() / "doc" / "port.js").string() + " written\n",
             "KvServer: log " + (agent.WorkDir() / "KvDebug.log").string() + " at level 3\n",
             std::string("KvServer: device not logged in: "),
         }) {
        // On failure, prints the missing line and then the whole output.
        EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
    }

    // A second agent says why it ends, naming the first.
    EXPECT_EQ(agent.RunSecondInstance(), 255);
    // The refusal is read from the first agent's output file.
    EXPECT_TRUE(Has(Output(agent), "KvServer: another agent runs for this user (process ")) << Output(agent);
    EXPECT_EQ(agent.Stop(), 0);
}

// A second agent in the same folder, whatever runtime folder it was given,
// ends before it changes anything of the first's: settings, port file, log.
TEST(StartupReportTest, ASecondAgentOnTheSameFolderEndsAndChangesNothing) {
    AgentProcess agent;
    agent.Start();
    ASSERT_GT(agent.WaitForPort(), 0) << Output(agent);
    const std::string settings = ReadFile(agent.WorkDir() / "kav.ini");
    const std::string portFile = ReadFile(agent.Root() / "doc" / "port.js");

    // A fresh runtime folder hides the first agent's runtime files, so only the shared work folder
    // can reveal it.
    kvtest::TempDir otherRuntime("kvruntime");
    kvtest::SpawnOptions options = agent.Options();
    // Only an existing KV_RUNTIME_DIR entry is rewritten; none is added.
    for (auto& [name, value] : options.environment) {
        if (name == "KV_RUNTIME_DIR") {
            value = otherRuntime.Path().string();
        }
    }
    options.workDir = agent.WorkDir();
    options.outputFile = agent.Root() / "second-output.txt";
    // Both streams go to one file, so the refusal is found whichever stream carries it.
    options.errorFile = options.outputFile;
    EXPECT_EQ(kvtest::ChildProcess({KV_SERVER_PATH, "-kbx"}, options).Wait(std::chrono::seconds(60)), 255);

    const std::string second = ReadFile(agent.Root() / "second-output.txt");
    EXPECT_TRUE(Has(
        second, "KvServer: another agent runs in this folder (process " + std::to_string(agent.Pid()) + "); ending\n"))
        << second;
    // The settings and port file are compared with the copies read before the second agent ran,
    // and no log backup may appear.
    EXPECT_EQ(ReadFile(agent.WorkDir() / "kav.ini"), settings);
    EXPECT_EQ(ReadFile(agent.Root() / "doc" / "port.js"), portFile);
    EXPECT_FALSE(fs::exists(agent.WorkDir() / "KvDebugLog.bak"));
    // rfind with position 0 is a prefix test: the first agent still serves pages.
    EXPECT_EQ(agent.Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(agent.Stop(), 0);
}

// Without a kav.ini here or beside the program nothing starts and nothing is
// made; without -kbx the agent says how it is meant to be started.
TEST(StartupReportTest, NoSettingsNoStartAndNothingMade) {
    kvtest::TempDir folder("kvempty");
    const fs::path work = folder.Path() / "work";
    const fs::path runtime = folder.Path() / "runtime";
    fs::create_directories(work);
    fs::create_directories(runtime);
    const fs::path programFolder = fs::path(KV_SERVER_PATH).parent_path();
    // A kav.ini beside the program would be taken as the fallback, and the -kbx case would not end
    // with 253.
    ASSERT_FALSE(fs::exists(programFolder / "kav.ini"));
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        {{"-kbx"},
         253,
         "KvServer: no settings: neither this folder (" + work.string() +
             ") nor the program's folder holds kav.ini; start the agent in the folder of its kav.ini"},
        {{}, 254, "start the agent through its boot launcher (kavboot), or pass -kbx to run it in this folder"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this pass with the expected status.
        SCOPED_TRACE(c.status);
        kvtest::SpawnOptions options;
        options.environment = {{"KV_RUNTIME_DIR", runtime.string()}};
        options.workDir = work;
        options.outputFile = folder.Path() / "output.txt";
        options.errorFile = options.outputFile;
        std::vector<std::string> command = {KV_SERVER_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(kvtest::ChildProcess(command, options).Wait(std::chrono::seconds(60)), c.status);
        const std::string output = ReadFile(folder.Path() / "output.txt");
        EXPECT_TRUE(Has(output, c.says)) << output;
        // The work folder must still be empty: the refused start created nothing there.
        EXPECT_TRUE(fs::is_empty(work));
        EXPECT_FALSE(fs::exists(programFolder / "kav.ini"));
        EXPECT_FALSE(fs::exists(programFolder / "kvxfer.dat"));
        // Removed so the next case reads only its own output.
        fs::remove(folder.Path() / "output.txt");
    }
}

TEST(StartupReportTest, ABadWebRootIsWarnedAbout) {
    // The extra settings line points the web root at a folder that does not exist.
    AgentProcess agent("AppPath=/nonexistent/web\n");
    agent.Start();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Has(Output(agent), "KvServer: web root "); }, std::chrono::seconds(20)));
    EXPECT_TRUE(Has(Output(agent),
                    "KvServer: web root /nonexistent/web (warning: not a readable folder; pages cannot be served)"))
        << Output(agent);
}

TEST(StartupReportTest, QuietSaysNothing) {
    AgentProcess agent;
    agent.Start({"-kbx", "--quiet"});
    ASSERT_GT(agent.WaitForPort(), 0);
    EXPECT_EQ(agent.Stop(), 0);
    // Checked after Stop, so everything the agent wrote is already in the file.
    EXPECT_FALSE(Has(Output(agent), "KvServer: ")) << Output(agent);
}

// Started where there is no kav.ini, the agent takes the folder of its
// executable, and says so.
TEST(StartupReportTest, TheExecutablesFolderIsNamedWhenItIsUsed) {
    AgentProcess agent;
    const fs::path bin = agent.Root() / "bin";
    fs::create_directories(bin);
    // The binary and its settings are copied into bin, and it is run from a folder without
    // kav.ini, so only the executable's folder holds settings.
    fs::copy_file(KV_SERVER_PATH, bin / "KvServer");
    fs::copy_file(agent.WorkDir() / "kav.ini", bin / "kav.ini");
    const fs::path elsewhere = agent.Root() / "elsewhere";
    fs::create_directories(elsewhere);
    kvtest::SpawnOptions options = agent.Options();
    options.workDir = elsewhere;
    options.outputFile = agent.Root() / "fallback-output.txt";
    options.errorFile = options.outputFile;
    kvtest::ChildProcess process({(bin / "KvServer").string(), "-kbx"}, options);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Has(ReadFile(options.outputFile), "listening on port"); },
                                  std::chrono::seconds(20)))
        << ReadFile(options.outputFile);
    EXPECT_TRUE(Has(ReadFile(options.outputFile), "KvServer: settings " + (bin / "kav.ini").string() + " (none in " +
                                                      elsewhere.string() + ": the executable's folder is used)"))
        << ReadFile(options.outputFile);
    // Stopped through the process handle, because the AgentProcess did not start this child.
    EXPECT_EQ(process.Stop(), 0);
}
