// --help and --version of every installed program: they answer on standard
// output with status 0 and start nothing. The programs run in a folder that
// holds a kav.ini and a stand-in boot launcher, with a stand-in agent in
// KV_AGENT; an inotify watch on the folder and its parent sees any file the
// program opens or makes there (kav.ini read, log, port file, runtime folder).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

struct ProgramCase {
    const char* name;  // the name the program answers with
    const char* path;
    std::vector<std::string> before;  // arguments that would start something without the flag
    const char* flag;
};

std::ostream& operator<<(std::ostream& out, const ProgramCase& item) { return out << item.name << " " << item.flag; }

const ProgramCase kCases[] = {
    {"KvServer", KV_SERVER_PATH, {}, "--help"},
    {"KvServer", KV_SERVER_PATH, {}, "--version"},
    {"KvServer", KV_SERVER_PATH, {"-kbx", "--quiet"}, "--version"},
    {"kavboot.exe", KAVBOOT_PATH, {"-pla"}, "--help"},
    {"kavboot.exe", KAVBOOT_PATH, {"-pla"}, "--version"},
    {"kvpost", KVPOST_PATH, {}, "--help"},
    {"kvpost", KVPOST_PATH, {}, "--version"},
    {"kvkeyenc", KVKEYENC_PATH, {"-w"}, "--help"},
    {"kvkeyenc", KVKEYENC_PATH, {"-w"}, "--version"},
    {"kvbroker", KVBROKER_PATH, {"--plain-port", "0", "--secure-port", "0", "--admin-port", "0"}, "--help"},
    {"kvbroker", KVBROKER_PATH, {"--plain-port", "0", "--secure-port", "0", "--admin-port", "0"}, "--version"},
};

void WriteScript(const fs::path& path, const std::string& text) {
    kvtest::WriteFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// A folder set up as an agent's, under a parent where ../doc/port.js would go.
class ProgramInfoTest : public testing::TestWithParam<ProgramCase> {
protected:
    void SetUp() override {
        fs::create_directories(m_www);
        kvtest::WriteFile(m_www / "kav.ini", "[Kavlane]\nAppPort=0\nLogLevel=4\nBrokerPort=1\nBrokerSecurePort=1\n");
        // Each stand-in leaves a mark outside the watched folders when run.
        WriteScript(m_www / "kavboot.exe", "#!/bin/sh\ntouch '" + (m_marks.Path() / "launcher").string() + "'\n");
        WriteScript(m_marks.Path() / "agent", "#!/bin/sh\ntouch '" + (m_marks.Path() / "agent-ran").string() + "'\n");
        m_watch = platform::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(m_watch.Valid());
        for (const fs::path& folder : {m_dir.Path(), m_www}) {
            ASSERT_GE(inotify_add_watch(m_watch.Get(), folder.c_str(),
                                        IN_OPEN | IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_TO | IN_ATTRIB),
                      0);
        }
    }

    kvtest::SpawnOptions Options() const {
        kvtest::SpawnOptions options;
        options.workDir = m_www;
        options.captureOutput = true;
        options.errorFile = m_marks.Path() / "stderr.txt";
        options.environment = {{"KV_AGENT", (m_marks.Path() / "agent").string()},
                               {"KV_RUNTIME_DIR", (m_dir.Path() / "runtime").string()}};
        return options;
    }

    // The names of what happened in the watched folders since the watch began.
    std::string Events() const {
        std::string events;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = read(m_watch.Get(), buffer, sizeof buffer);
            if (length <= 0) {
                return events;
            }
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                events += std::string(event->len > 0 ? event->name : ".") + " ";
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    kvtest::TempDir m_dir{"kvinfo"};
    kvtest::TempDir m_marks{"kvinfo-marks"};
    fs::path m_www = m_dir.Path() / "www";
    platform::UniqueFd m_watch;
};

TEST_P(ProgramInfoTest, AnswersOnStandardOutputAndStartsNothing) {
    const ProgramCase& item = GetParam();
    std::vector<std::string> arguments = {item.path};
    arguments.insert(arguments.end(), item.before.begin(), item.before.end());
    arguments.push_back(item.flag);
    kvtest::ChildProcess program(arguments, Options());
    const std::string output = program.ReadAll(kTimeout);
    ASSERT_EQ(program.Wait(kTimeout), 0) << output << kvtest::ReadFile(m_marks.Path() / "stderr.txt");

    if (std::string(item.flag) == "--version") {
        EXPECT_EQ(output, std::string(item.name) + " " + KV_PROJECT_VERSION + "\n");
    } else {
        EXPECT_EQ(output.rfind("usage: ", 0), 0u) << output;
        EXPECT_NE(output.find(item.name), std::string::npos) << output;
        EXPECT_NE(output.find(item.flag), std::string::npos) << output;
    }
    EXPECT_EQ(Events(), "");
    EXPECT_FALSE(fs::exists(m_marks.Path() / "launcher"));
    EXPECT_FALSE(fs::exists(m_marks.Path() / "agent-ran"));
    EXPECT_EQ(kvtest::ReadFile(m_marks.Path() / "stderr.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramInfoTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProgramCase>& info) {
                             std::string name = std::string(info.param.name) + info.param.flag +
                                                (info.param.before.empty() ? "" : "AfterItsArguments");
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

// The watch is not blind: without a flag the same set-up sees the agent read
// its folder and start the boot launcher.
TEST_F(ProgramInfoTest, WithoutTheFlagTheAgentStartsItsLauncher) {
    kvtest::ChildProcess agent({KV_SERVER_PATH, "--quiet"}, Options());
    EXPECT_EQ(agent.Wait(kTimeout), 254);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return fs::exists(m_marks.Path() / "launcher"); }, kTimeout));
    EXPECT_NE(Events(), "");
}

}  // namespace
