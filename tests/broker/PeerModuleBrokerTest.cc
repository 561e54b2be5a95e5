/*
 * Tests KvPeerModule helpers that sit between a module and the broker: reading a detail from a
 * parsed answer, the device the module loads, formatting a compiled-help address, and launching a
 * help viewer. BrokerModule is a minimal concrete subclass with an empty ModuleReserved.
 * HelpViewerTest puts small shell scripts on PATH under viewer names. Each script writes its first
 * argument into a FIFO that the test polls, so the test sees which address a viewer was started
 * with, or that no viewer ran.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "broker/KvJspResponse.h"
#include "platform/UniqueFd.h"
#include "sdk/KvPeerModule.h"
#include "support/Environment.h"
#include "support/TransportFixture.h"

namespace {

using kvtest::TransportFixture;

class BrokerModule final : public KvPeerModule {
protected:
    void ModuleReserved() override {}
};

class PeerModuleBrokerTest : public TransportFixture {};

TEST_F(PeerModuleBrokerTest, GetJspDetailsReadsTheAnswer) {
    BrokerModule module;
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse("StatusCode=200\r\nN=OK\r\nD=done\r\nE=brokerKey=K1&ip=10.0.0.5\r\n"), 0);
    // A null response gives null and leaves the missing flag unset.
    EXPECT_EQ(module.GetJspDetails(nullptr, "ip"), nullptr);
    EXPECT_FALSE(module.GetDetailsMissing());
    char* value = module.GetJspDetails(&response, "ip");
    // The pointer is the response's own storage rather than a copy: it equals what GetDetails
    // returns.
    EXPECT_EQ(value, response.GetDetails("ip"));
    EXPECT_STREQ(value, "10.0.0.5");
    EXPECT_FALSE(module.GetDetailsMissing());
    EXPECT_EQ(module.GetJspDetails(&response, "fw"), nullptr);
    EXPECT_TRUE(module.GetDetailsMissing());
    EXPECT_TRUE(LogHas("GetJspDetails - No Details for key: : fw\n"));
    // Never cleared by a later hit.
    EXPECT_STREQ(module.GetJspDetails(&response, "brokerKey"), "K1");
    EXPECT_TRUE(module.GetDetailsMissing());
}

// The module loads its own device from the settings on the first call, and later calls return the
// same object, so settings written afterwards are not seen.
TEST_F(PeerModuleBrokerTest, GetDeviceLoadsOnceAndKeepsIt) {
    WriteSettings("AppPort=8123\njyport=9000\n");
    BrokerModule module;
    KvDevice* device = module.GetDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device, &Device());
    EXPECT_EQ(device->GetAppPort(), "8123");
    EXPECT_TRUE(device->GetConfigurationLoaded());
    WriteSettings("AppPort=9999\n");
    EXPECT_EQ(module.GetDevice(), device);
    EXPECT_EQ(module.GetDevice()->GetAppPort(), "8123");
}

TEST(HelpAddress, FormatsTheStoreAddress) {
    EXPECT_EQ(KvPeerModule::FormatHelpAddress("C:\\Kavlane\\help.chm", "status.htm"),
              "mk:@MSITStore:C:\\Kavlane\\help.chm::/status.htm");
    // A null topic leaves nothing after the ::/.
    EXPECT_EQ(KvPeerModule::FormatHelpAddress("/opt/kv/help.chm", nullptr), "mk:@MSITStore:/opt/kv/help.chm::/");
    // 14 + 3 characters of the format: 494 characters of file and topic fit 511.
    const std::string longest(494, 'f');
    EXPECT_EQ(KvPeerModule::FormatHelpAddress(longest.c_str(), "").size(), 511u);
    // One character more, 512 in all, makes the result empty rather than cut short.
    EXPECT_EQ(KvPeerModule::FormatHelpAddress((longest + "f").c_str(), ""), "");
}

// A help viewer stand-in: a script that writes the address it was given
// into a FIFO the test reads.
class HelpViewerTest : public TransportFixture {
protected:
    // Makes a private bin directory and a FIFO, then puts bin first on PATH so the viewer names
    // below are found there.
    void SetUp() override {
        TransportFixture::SetUp();
        m_bin = m_dir.Path() / "bin";
        std::filesystem::create_directory(m_bin);
        m_fifo = m_dir.Path() / "viewer.fifo";
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0);
        // Opened for reading and writing: the open does not wait for a viewer,
        // a viewer's write never waits for the test, and the test's poll waits
        // for data instead of seeing the end of a FIFO nobody writes yet.
        m_reader = platform::UniqueFd(open(m_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(m_reader.Valid());
        const char* path = std::getenv("PATH");
        // If PATH is unset, the new value is just the bin directory followed by a colon.
        m_path.Set("PATH", m_bin.string() + ":" + (path != nullptr ? path : ""));
    }
    void TearDown() override {
        // The viewer list is set through a static call, so it outlives the test; it is put back to
        // xchm and kchmviewer for the tests that follow.
        KvPeerModule::SetHelpViewers({"xchm", "kchmviewer"});
        TransportFixture::TearDown();
    }

    void InstallViewer(const std::string& name) {
        const auto script = m_bin / name;
        // The script writes its first argument and a line feed into the FIFO; nothing else of its
        // command line is recorded.
        kvtest::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + m_fifo.string() + "'\n");
        // owner_all makes the script executable, which the PATH lookup needs in order to start it.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The address a viewer wrote, or empty when none wrote within timeoutMs.
    std::string ReadAddress(int timeoutMs) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Reads until a line feed arrives, recomputing the poll time from one deadline so that
        // several short reads cannot stretch the wait.
        while (text.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd ready{m_reader.Get(), POLLIN, 0};
            const int polled = poll(&ready, 1, static_cast<int>(left.count()));
            // An interrupted poll is retried; a timeout or an error ends the wait with what was
            // read so far.
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                break;
            }
            char buffer[600];
            // The descriptor is non-blocking, so a read that finds nothing returns -1 and is
            // skipped.
            const ssize_t count = read(m_reader.Get(), buffer, sizeof buffer);
            if (count > 0) {
                text.append(buffer, static_cast<size_t>(count));
            }
        }
        return text;
    }

    kvtest::EnvironmentGuard m_path{{"PATH"}};
    std::filesystem::path m_bin;
    std::filesystem::path m_fifo;
    platform::UniqueFd m_reader;
};

TEST_F(HelpViewerTest, HandsTheAddressToTheViewerFound) {
    InstallViewer("kvtest-second-viewer");
    // The first candidate does not exist, so the search must go on to the second.
    KvPeerModule::SetHelpViewers({"kvtest-no-such-viewer", "kvtest-second-viewer"});
    KvPeerModule::LaunchHelp("/opt/kv/help.chm", "status.htm");
    EXPECT_EQ(ReadAddress(10000), "mk:@MSITStore:/opt/kv/help.chm::/status.htm\n");
}

TEST_F(HelpViewerTest, WithoutAViewerNothingHappensAndTheSearchIsNotRepeated) {
    KvPeerModule::SetHelpViewers({"kvtest-late-viewer"});
    KvPeerModule::LaunchHelp("/opt/kv/help.chm", "a.htm");
    // The viewer appears later: the failed search stays remembered.
    InstallViewer("kvtest-late-viewer");
    KvPeerModule::LaunchHelp("/opt/kv/help.chm", "b.htm");
    // The short wait only needs to show that no address arrived for either launch.
    EXPECT_EQ(ReadAddress(500), "");
    // A new search (new candidates) finds it.
    KvPeerModule::SetHelpViewers({"kvtest-late-viewer"});
    KvPeerModule::LaunchHelp("/opt/kv/help.chm", "c.htm");
    EXPECT_EQ(ReadAddress(10000), "mk:@MSITStore:/opt/kv/help.chm::/c.htm\n");
}

}  // namespace
