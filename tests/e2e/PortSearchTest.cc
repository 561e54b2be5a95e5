/*
 * Holds a configured port open so the agent cannot bind it, then checks that the agent settles on
 * port 82 from its search range. HeldPorts closes the held socket only after the agent object in
 * the same pass is gone, because it is declared first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/AgentProcess.h"

using kvtest::AgentProcess;

namespace {

// Closes the held sockets at the end.
struct HeldPorts {
    std::vector<int> fds;
    ~HeldPorts() {
        for (int fd : fds) {
            close(fd);
        }
    }
};

}  // namespace

// These tests use fixed ports, so CTest runs them alone.
TEST(PortSearchTest, TakenPortFallsThroughToTheSearchRange) {
    // Port 82 is the expected answer in every case, so a busy 82 makes the result meaningless.
    if (!kvtest::PortIsFree(82)) {
        GTEST_SKIP() << "port 82 is in use here";
    }
    struct Case {
        int configured;
        int expected;
    };
    for (const Case c : {Case{8080, 82}, Case{81, 82}}) {
        SCOPED_TRACE(c.configured);
        HeldPorts held;
        const int fd = kvtest::HoldPort(c.configured);
        if (fd < 0) {
            GTEST_SKIP() << "port " << c.configured << " is in use here";
        }
        held.fds.push_back(fd);
        AgentProcess agent("AppPort=" + std::to_string(c.configured) + "\n");
        agent.Start();
        EXPECT_EQ(agent.WaitForPort(), c.expected);
        // When 8080 is held, the agent must jump to the search range without trying 81 first; with
        // 81 held, trying 81 is expected.
        if (c.configured != 81) {
            EXPECT_EQ(agent.Log().find("Trying to bind to port 81\n"), std::string::npos)
                << "81 is not tried in the first pass";
        }
        agent.Stop();
    }
}
