// kavboot.exe on Windows: the launcher runs kavboot_test_agent (--agent) in
// a work folder of the test's own, and its standard output and error go to
// a file there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heartbeat/KvRestartPolicy.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/win32/ProgramProcess.h"

namespace fs = std::filesystem;
using kv::boot::AgentEnd;
using kv::boot::KvRestartPolicy;
using kvtest::ProgramProcess;

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr uint32_t kAccessViolation = 0xC0000005U;

class KavbootTest : public testing::Test {
protected:
    // Starts kavboot.exe with options, its agent the stand-in doing what.
    ProgramProcess Start(const std::vector<std::string>& options, const std::vector<std::string>& what,
                         ProgramProcess::Console console = ProgramProcess::Console::kShared) {
        std::vector<std::string> arguments = {kvtest::ProgramBeside("kavboot.exe"), "--agent",
                                              kvtest::ProgramBeside("kavboot_test_agent.exe")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), what.begin(), what.end());
        return ProgramProcess(arguments, console, OutputFile());
    }

    [[nodiscard]] std::string OutputFile() const { return (m_work.Path() / "kavboot-output.txt").string(); }
    // What the launcher and its agent wrote, their text lines ended by "\n"
    // (the run-time library writes "\r\n").
    [[nodiscard]] std::string Output() const {
        std::string text = kvtest::ReadFile(OutputFile());
        std::erase(text, '\r');
        return text;
    }

    // How often the stand-in agent was started.
    [[nodiscard]] int Runs() const {
        std::ifstream in(m_work.Path() / "agent-runs");
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }

    kvtest::ScopedWorkDir m_work;
};

struct OwnEndCase {
    const char* name;
    const char* exitCode;  // the stand-in's
    int expected;          // the launcher's
};

std::ostream& operator<<(std::ostream& out, const OwnEndCase& c) { return out << "exit " << c.exitCode; }

class KavbootOwnEndTest : public KavbootTest, public testing::WithParamInterface<OwnEndCase> {};

// An exit code the agent chose is no crash: the launcher ends with it and
// starts nothing again.
TEST_P(KavbootOwnEndTest, TheAgentsOwnEndEndsTheLauncherWithItsCode) {
    ProgramProcess launcher = Start({}, {"exit", GetParam().exitCode});
    EXPECT_EQ(launcher.Wait(kTimeout), GetParam().expected) << Output();
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(Output().find("starting it again"), std::string::npos) << Output();
}

INSTANTIATE_TEST_SUITE_P(Ends, KavbootOwnEndTest,
                         testing::Values(OwnEndCase{"Zero", "0", 0}, OwnEndCase{"Three", "3", 3},
                                         // Top bit alone: not both severity bits, so no exception's code.
                                         OwnEndCase{"TopBitOnly", "-2147483647", -2147483647}),
                         [](const testing::TestParamInfo<OwnEndCase>& info) { return info.param.name; });

// A crash (an access violation ends the process with its exception code)
// is started again; past the limit the launcher gives up with the status.
TEST_F(KavbootTest, ACrashedAgentIsStartedAgainUpToTheLimit) {
    ProgramProcess launcher = Start({"--restart-limit", "1", "--restart-delay", "10"}, {"crash"});
    EXPECT_EQ(static_cast<uint32_t>(launcher.Wait(kTimeout)), kAccessViolation) << Output();
    EXPECT_EQ(Runs(), 2);

    // The lines the policy gives for these limits and this end.
    KvRestartPolicy policy({1, std::chrono::milliseconds(10), std::chrono::seconds(600)});
    const AgentEnd crash{false, static_cast<int>(kAccessViolation)};
    ASSERT_TRUE(KvRestartPolicy::IsAbnormal(crash));
    const KvRestartPolicy::Decision restart = policy.AfterAbnormalEnd(KvRestartPolicy::Clock::now());
    const std::string output = Output();
    const std::size_t restarted = output.find("kavboot: " + policy.RestartLine(crash, restart) + "\n");
    const std::size_t gaveUp = output.find("kavboot: " + policy.GiveUpLine(crash) + "\n");
    EXPECT_NE(restarted, std::string::npos) << output;
    EXPECT_NE(gaveUp, std::string::npos) << output;
    EXPECT_LT(restarted, gaveUp) << output;
    EXPECT_NE(output.find("(exception 0xC0000005); starting it again in 10 ms (restart 1 of 1"), std::string::npos)
        << output;
    // Each crash was told by the agent's crash reporter.
    EXPECT_FALSE(kvtest::ReadFile("KvCrash.log").empty());
}

// The agent leaves a boot sequence and its exit code: the launcher copies,
// removes both files and starts the agent again, whose end (0) ends it.
TEST_F(KavbootTest, InstructionsAreCarriedOutAndTheAgentStartsAgain) {
    kvtest::WriteFile("new.txt", "version 2");
    kvtest::WriteFile("copied.txt", "version 1");
    ProgramProcess launcher = Start({}, {"update"});
    EXPECT_EQ(launcher.Wait(kTimeout), 0) << Output();
    EXPECT_EQ(Runs(), 2);
    EXPECT_EQ(kvtest::ReadFile("copied.txt"), "version 2");
    EXPECT_EQ(kvtest::ReadFile("new.txt"), "version 2");
    EXPECT_FALSE(fs::exists("boot/bootseq.kxb"));
    EXPECT_FALSE(fs::exists("boot/exitcode"));
    EXPECT_NE(Output().find("kavboot: the agent ended with instructions ("), std::string::npos) << Output();
    EXPECT_NE(Output().find("kavboot: copied C new.txt copied.txt 1\n"), std::string::npos) << Output();
}

TEST_F(KavbootTest, AnAgentThatCannotStartIsReported) {
    const std::string missing = (m_work.Path() / "missing.exe").string();
    ProgramProcess launcher({kvtest::ProgramBeside("kavboot.exe"), "--agent", missing},
                            ProgramProcess::Console::kShared, OutputFile());
    EXPECT_EQ(launcher.Wait(kTimeout), 1);
    EXPECT_EQ(Output(), "kavboot: cannot start " + missing + "\n");
}

// Sends Ctrl+C to every process on the console of process pid.
void CtrlC(uint32_t pid) {
    ProgramProcess sender({kvtest::ProgramBeside("platform_test_helper.exe"), "ctrl-c", std::to_string(pid)});
    ASSERT_EQ(sender.Wait(kTimeout), 0);
}

// The agent shares the launcher's console: Ctrl+C ends it, and the launcher
// then ends too instead of taking the end for a crash.
TEST_F(KavbootTest, CtrlCEndsTheAgentAndTheLauncherWithoutARestart) {
    ProgramProcess launcher = Start({"--restart-delay", "10"}, {"wait"}, ProgramProcess::Console::kNew);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Runs() == 1; }, kTimeout)) << Output();
    CtrlC(launcher.Pid());
    EXPECT_NE(launcher.Wait(kTimeout), ProgramProcess::kTimedOut) << Output();
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(Output().find("starting it again"), std::string::npos) << Output();
}

// Ctrl+C during the pause before a restart ends the launcher at once.
TEST_F(KavbootTest, CtrlCCutsThePauseBeforeARestartShort) {
    ProgramProcess launcher = Start({"--restart-delay", "60000"}, {"crash"}, ProgramProcess::Console::kNew);
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return Output().find("starting it again in 60 s") != std::string::npos; }, kTimeout))
        << Output();
    const auto asked = std::chrono::steady_clock::now();
    CtrlC(launcher.Pid());
    EXPECT_EQ(static_cast<uint32_t>(launcher.Wait(kTimeout)), kAccessViolation) << Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(Runs(), 1);
}

}  // namespace
