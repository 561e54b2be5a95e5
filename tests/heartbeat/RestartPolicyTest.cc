// When the boot launcher starts a crashed agent again, how long it waits and
// when it gives up, and how it says so.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "heartbeat/KvRestartPolicy.h"

using kv::boot::AgentEnd;
using kv::boot::KvRestartPolicy;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct EndCase {
    const char* what;
    AgentEnd end;
    bool abnormal;
    int exitStatus;
    const char* description;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.what; }

class AgentEndTest : public testing::TestWithParam<EndCase> {};

}  // namespace

TEST_P(AgentEndTest, WhatCallsForARestartAndHowItIsSaid) {
    const EndCase& c = GetParam();
    EXPECT_EQ(KvRestartPolicy::IsAbnormal(c.end), c.abnormal);
    EXPECT_EQ(c.end.ExitStatus(), c.exitStatus);
    EXPECT_EQ(KvRestartPolicy::Describe(c.end), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AgentEndTest,
    testing::Values(
        EndCase{"segmentation fault", {true, SIGSEGV}, true, 139, "ended by signal 11 (Segmentation fault)"},
        EndCase{"abort", {true, SIGABRT}, true, 134, "ended by signal 6 (Aborted)"},
        EndCase{"killed", {true, SIGKILL}, true, 137, "ended by signal 9 (Killed)"},
        EndCase{"a wrapper's crash status",
                {false, 128 + SIGBUS},
                true,
                135,
                "ended with status 135 (as after signal 7, Bus error)"},
        EndCase{"orderly end", {false, 0}, false, 0, "ended with status 0"},
        EndCase{"another agent runs", {false, 255}, false, 255, "ended with status 255"},
        EndCase{"started without the boot flag", {false, 254}, false, 254, "ended with status 254"},
        EndCase{"a status that is no crash signal's", {false, 128 + SIGTERM}, false, 143, "ended with status 143"}));

TEST(AgentEndFromWait, TheWaitStatusIsRead) {
    const AgentEnd killed = AgentEnd::FromWaitStatus(SIGSEGV);  // as the kernel encodes a signal's end
    EXPECT_TRUE(killed.signalled);
    EXPECT_EQ(killed.number, SIGSEGV);
    const AgentEnd exited = AgentEnd::FromWaitStatus(3 << 8);
    EXPECT_FALSE(exited.signalled);
    EXPECT_EQ(exited.number, 3);
}

namespace {

struct Crash {
    int atSecond;  // since the launcher started
    bool restart;
    long delayMs;
    int restartNumber;
};

struct PolicyCase {
    const char* what;
    KvRestartPolicy::Limits limits;
    std::vector<Crash> crashes;
};

std::ostream& operator<<(std::ostream& out, const PolicyCase& c) { return out << c.what; }

class RestartPolicyTest : public testing::TestWithParam<PolicyCase> {};

}  // namespace

TEST_P(RestartPolicyTest, BackOffAndLimit) {
    const PolicyCase& c = GetParam();
    KvRestartPolicy policy(c.limits);
    const KvRestartPolicy::Clock::time_point start{};
    for (const Crash& crash : c.crashes) {
        SCOPED_TRACE(crash.atSecond);
        const KvRestartPolicy::Decision decision = policy.AfterAbnormalEnd(start + seconds(crash.atSecond));
        EXPECT_EQ(decision.verdict == KvRestartPolicy::Verdict::kRestart, crash.restart);
        if (crash.restart) {
            EXPECT_EQ(decision.delay, milliseconds(crash.delayMs));
            EXPECT_EQ(decision.restart, crash.restartNumber);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RestartPolicyTest,
    testing::Values(
        PolicyCase{"defaults: 1 s doubling, five restarts, then it gives up",
                   {},
                   {{0, true, 1000, 1},
                    {5, true, 2000, 2},
                    {10, true, 4000, 3},
                    {20, true, 8000, 4},
                    {40, true, 16000, 5},
                    {80, false, 0, 0},
                    {90, false, 0, 0}}},
        PolicyCase{"restarts older than the window are forgotten",
                   {2, milliseconds(100), seconds(60)},
                   {{0, true, 100, 1}, {30, true, 200, 2}, {59, false, 0, 0}, {60, true, 200, 2}, {95, true, 200, 2}}},
        PolicyCase{"the wait never passes a minute",
                   {10, milliseconds(20000), seconds(600)},
                   {{0, true, 20000, 1}, {1, true, 40000, 2}, {2, true, 60000, 3}, {3, true, 60000, 4}}},
        PolicyCase{"a limit of 0 never restarts", {0, milliseconds(1000), seconds(600)}, {{0, false, 0, 0}}}));

TEST(RestartPolicyLines, TheLauncherSaysWhatItDoes) {
    KvRestartPolicy policy({5, milliseconds(1000), seconds(600)});
    const AgentEnd crash{true, SIGSEGV};
    const KvRestartPolicy::Decision first = policy.AfterAbnormalEnd(KvRestartPolicy::Clock::time_point{});
    EXPECT_EQ(policy.RestartLine(crash, first),
              "the agent ended by signal 11 (Segmentation fault); starting it again in 1 s (restart 1 of 5 within 10 "
              "min)");
    EXPECT_EQ(policy.GiveUpLine(crash),
              "the agent ended by signal 11 (Segmentation fault) again after 5 restarts within 10 min; giving up with "
              "status 139 (see KvCrash.log and KvDebug.log in the agent's folder)");

    KvRestartPolicy quick({2, milliseconds(1500), seconds(90)});
    EXPECT_EQ(quick.RestartLine({false, 134}, quick.AfterAbnormalEnd(KvRestartPolicy::Clock::time_point{})),
              "the agent ended with status 134 (as after signal 6, Aborted); starting it again in 1.5 s (restart 1 of "
              "2 within 90 s)");
    KvRestartPolicy fast({2, milliseconds(50), seconds(600)});
    EXPECT_EQ(fast.RestartLine(crash, fast.AfterAbnormalEnd(KvRestartPolicy::Clock::time_point{})),
              "the agent ended by signal 11 (Segmentation fault); starting it again in 50 ms (restart 1 of 2 within "
              "10 min)");

    KvRestartPolicy off({0, milliseconds(1000), seconds(600)});
    EXPECT_EQ(off.GiveUpLine({true, SIGABRT}),
              "the agent ended by signal 6 (Aborted); restarts are off, so the launcher ends with status 134");
}
