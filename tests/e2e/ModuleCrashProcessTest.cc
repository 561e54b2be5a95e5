// A module that crashes the agent: the agent tells which signal and which
// module in one line (KvCrash.log beside its log, and standard error), the
// boot launcher says so and starts it again after a back-off, and the agent
// serves again; past its limit of restarts the launcher gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ReadFile;

namespace {

constexpr const char* kReadyQuery = "GET /KvFaultModule.dll HTTP/1.0\r\n\r\n";
constexpr const char* kNullWrite = "GET /KvFaultModule.dll?fault=null HTTP/1.0\r\n\r\n";
constexpr const char* kAbort = "GET /KvFaultModule.dll?fault=abort HTTP/1.0\r\n\r\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The agent's folder holds the module that faults; the boot launcher runs the
// agent there, its own and the agent's standard error in one file.
class ModuleCrashProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Logged in with the reference broker: modules run only online.
        m_agent = std::make_unique<AgentProcess>(
            "Modules=KvFaultModule.dll;\nBrokerPort=" + std::to_string(m_broker.PlainPort()) + "\nBrokerSecurePort=" +
            std::to_string(m_broker.SecurePort()) + "\nDeviceSID=sid-crash\nDeviceUID=uid-crash\n");
        fs::copy_file(fs::path(KV_TEST_MODULE_DIR) / "KvFaultModule.dll", m_agent->WorkDir() / "KvFaultModule.dll");
    }

    void StartLauncher(const std::vector<std::string>& options) {
        kvtest::SpawnOptions spawn = m_agent->Options();
        spawn.workDir = m_agent->WorkDir();
        spawn.outputFile = Output();
        spawn.errorFile = Output();
        std::vector<std::string> command = {KAVBOOT_PATH, "--agent", KV_SERVER_PATH};
        command.insert(command.end(), options.begin(), options.end());
        m_launcher = std::make_unique<kvtest::ChildProcess>(command, spawn);
    }

    [[nodiscard]] fs::path Output() const { return m_agent->Root() / "launcher-output.txt"; }
    [[nodiscard]] std::string CrashLog() const { return ReadFile(m_agent->WorkDir() / "KvCrash.log"); }

    // The agent (a new one after a crash) has published its port and, once
    // logged in, its module answers.
    void ExpectServing() {
        ASSERT_GT(m_agent->WaitForPort(), 0) << ReadFile(Output());
        EXPECT_TRUE(kvtest::WaitUntil([&] { return m_agent->Request(kReadyQuery) == "fault module ready"; },
                                      std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << m_agent->Log();
    }

    // Calls the module with a query that crashes the agent, which answers
    // nothing, and waits for the agent's crash line (the count-th). The port
    // file goes, so that the next ExpectServing waits for the new agent's:
    // the line is out before the agent ends, and the launcher starts the next
    // one only after that and its back-off.
    void Crash(const char* query, int count) {
        EXPECT_EQ(m_agent->Request(query), "");
        ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::CountLinesWith(CrashLog(), "crashed on") >= count; },
                                      std::chrono::seconds(30)))
            << ReadFile(Output());
        fs::remove(m_agent->Root() / "doc" / "port.js");
    }

    bool WaitForOutput(const std::string& text) const {
        return kvtest::WaitUntil([&] { return Has(ReadFile(Output()), text); }, std::chrono::seconds(30));
    }

    kvtest::LiveBroker m_broker;
    std::unique_ptr<AgentProcess> m_agent;
    std::unique_ptr<kvtest::ChildProcess> m_launcher;
};

}  // namespace

TEST_F(ModuleCrashProcessTest, ACrashIsToldAndTheLauncherStartsTheAgentAgain) {
    StartLauncher({});
    ExpectServing();

    Crash(kNullWrite, 1);
    const std::regex crashLine(
        R"(KvServer: crashed on signal 11 \(SIGSEGV, segmentation fault\) in module KvFaultModule\.dll )"
        R"(\(process \d+, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n)");
    const std::string first = CrashLog();
    EXPECT_TRUE(std::regex_match(first, crashLine)) << first;
    ASSERT_TRUE(
        WaitForOutput("kavboot: the agent ended by signal 11 (Segmentation fault); starting it again in 1 s "
                      "(restart 1 of 5 within 10 min)\n"))
        << ReadFile(Output());
    // The agent's own line reached standard error too.
    EXPECT_TRUE(Has(ReadFile(Output()), first)) << ReadFile(Output());
    ExpectServing();

    // The next crash waits twice as long.
    Crash(kAbort, 2);
    EXPECT_EQ(kvtest::CountLinesWith(CrashLog(), "crashed on signal 6 (SIGABRT, abort) in module KvFaultModule.dll"), 1)
        << CrashLog();
    ASSERT_TRUE(
        WaitForOutput("kavboot: the agent ended by signal 6 (Aborted); starting it again in 2 s (restart 2 of 5"))
        << ReadFile(Output());
    ExpectServing();
    EXPECT_EQ(kvtest::CountOccurrences(m_agent->Log(), "Starting KvServer"), 3) << m_agent->Log();

    // An orderly stop still ends the launcher with the agent's 0.
    EXPECT_EQ(m_launcher->Stop(), 0) << ReadFile(Output());
    EXPECT_EQ(kvtest::CountLinesWith(ReadFile(Output()), "starting it again"), 2) << ReadFile(Output());
}

TEST_F(ModuleCrashProcessTest, PastItsLimitTheLauncherGivesUpWithTheSignalsStatus) {
    StartLauncher({"--restart-limit", "2", "--restart-delay", "200"});
    for (int crash = 1; crash <= 3; ++crash) {
        SCOPED_TRACE(crash);
        ExpectServing();
        Crash(kNullWrite, crash);
    }
    EXPECT_EQ(m_launcher->Wait(std::chrono::seconds(30)), 139) << ReadFile(Output());
    const std::string output = ReadFile(Output());
    EXPECT_TRUE(Has(output, "starting it again in 200 ms (restart 1 of 2 within 10 min)\n")) << output;
    EXPECT_TRUE(Has(output, "starting it again in 400 ms (restart 2 of 2 within 10 min)\n")) << output;
    EXPECT_TRUE(Has(output,
                    "kavboot: the agent ended by signal 11 (Segmentation fault) again after 2 restarts within "
                    "10 min; giving up with status 139"))
        << output;
    EXPECT_EQ(kvtest::CountLinesWith(CrashLog(), "in module KvFaultModule.dll"), 3) << CrashLog();
    EXPECT_EQ(kvtest::CountOccurrences(m_agent->Log(), "Starting KvServer"), 3) << m_agent->Log();
}
