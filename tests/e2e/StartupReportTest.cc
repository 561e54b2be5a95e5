#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(StartupReportTest, ANormalStartSaysWhereEverythingIs) {
    AgentProcess agent;
    agent.Start();
    const int port = agent.WaitForPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Has(Output(agent), "port file "); }, std::chrono::seconds(20)));
    const std::string output = Output(agent);
    for (const std::string& line : {
             std::string("KvServer: version "),
             "KvServer: settings " + (agent.WorkDir() / "kav.ini").string() + "\n",
             "KvServer: web root " + agent.WorkDir().string() + "\n",
             "KvServer: listening on port " + std::to_string(port) + " (AppPort 0: a free port was searched for)\n",
             "KvServer: port file " + (agent.Root() / "doc" / "port.js").string() + " written\n",
             "KvServer: log " + (agent.WorkDir() / "KvDebug.log").string() + " at level 3\n",
             std::string("KvServer: device not logged in: "),
         }) {
        EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
    }

    // A second agent says why it ends, naming the first.
    EXPECT_EQ(agent.RunSecondInstance(), 255);
    EXPECT_TRUE(Has(Output(agent), "KvServer: another agent runs for this user (process ")) << Output(agent);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(StartupReportTest, ABadWebRootIsWarnedAbout) {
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
    EXPECT_FALSE(Has(Output(agent), "KvServer: ")) << Output(agent);
}

// Started where there is no kav.ini, the agent takes the folder of its
// executable, and says so.
TEST(StartupReportTest, TheExecutablesFolderIsNamedWhenItIsUsed) {
    AgentProcess agent;
    const fs::path bin = agent.Root() / "bin";
    fs::create_directories(bin);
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
    EXPECT_EQ(process.Stop(), 0);
}
