/*
 * Tests the kvpost command-line tool by running it as a separate process against a recording
 * window that a forked agent runs, then comparing what the window recorded with what was sent.
 * RunKvpost builds the command from KVPOST_PATH followed by the given arguments. The tests check
 * its exit status: 0 when the message was posted, 1 when no window matches, and 2 on bad usage.
 * The agent's window must be ready before any post. The record file is read only after the agent
 * has ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include "RecordingWindow.h"
#include "platform/RegisteredMessage.h"
#include "platform/WindowMessages.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace platform;
using kvtest::RecordLine;

namespace {

// Runs the kvpost tool as a process of its own; its exit status, or a
// negative ChildProcess result when it did not exit normally in time. quiet
// drops what it writes.
int RunKvpost(const std::vector<std::string>& arguments, bool quiet = false) {
    // The program path comes first, so the given arguments follow it as the tool's own arguments.
    std::vector<std::string> command{KVPOST_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    kvtest::SpawnOptions options;
    if (quiet) {
        // Both streams go to the null device. The bad-usage cases use this to keep the tool's
        // messages out of the test output.
        options.outputFile = options.errorFile = "/dev/null";
    }
    return kvtest::ChildProcess(command, options).Wait(std::chrono::seconds(30));
}

}  // namespace

TEST(KvpostTest, PostsRegisteredMessagesCommandsAndNumbersToAnotherProcess) {
    kvtest::TempDir dir;
    kvtest::TempDir otherRuntime;
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess agent(
        [&] { return kvtest::RunRecordingWindow("Jynet", "Jynet", dir.Path() / "received", ready); });
    // Every post below needs the window to exist, so the test stops here if the agent never
    // signals that it is ready.
    ASSERT_TRUE(ready.Wait());

    // Another runtime folder holds other processes: the window is not there.
    EXPECT_EQ(RunKvpost({"--runtime-dir", otherRuntime.Path().string(), "--class", "Jynet", "--title", "Jynet",
                         "--command", "40001"}),
              1);
    // Two posts of the same registered name with different wparam values show that the name maps
    // to the same number each time.
    EXPECT_EQ(RunKvpost({"--class", "Jynet", "--title", "Jynet", "--message", "Kavlane", "--wparam", "0"}), 0);
    EXPECT_EQ(RunKvpost({"--class", "Jynet", "--title", "Jynet", "--message", "Kavlane", "--wparam", "1"}), 0);
    // --msg takes a raw number, here hex 0x401, and --lparam accepts a negative value, which is
    // recorded as -7.
    EXPECT_EQ(RunKvpost({"--class", "Jynet", "--title", "Jynet", "--msg", "0x401", "--wparam", "5", "--lparam", "-7"}),
              0);
    // The --name=value form is accepted as well as separate arguments.
    EXPECT_EQ(RunKvpost({"--class=Jynet", "--title=Jynet", "--command=40001"}), 0);
    // The command 40001 is followed by WM_CLOSE and WM_DESTROY in the record, so the agent ends
    // after this last post and can be waited for here.
    EXPECT_EQ(agent.Wait(), kvtest::kRecordingWindowClosed);

    // The tool registered "Kavlane" in the shared list: this process gets the same number.
    const uint32_t kavlane = RegisteredMessage::Register("Kavlane");
    // Lines appear in the order sent. The last field marks the four messages kvpost sent as true
    // and the closing ones as false.
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "received"),
              RecordLine(kavlane, 0, 0, true) + RecordLine(kavlane, 1, 0, true) + RecordLine(0x401, 5, -7, true) +
                  RecordLine(WM_COMMAND, 40001, 0, true) + RecordLine(WM_CLOSE, 0, 0, false) +
                  RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_EQ(RunKvpost({"--class", "Jynet", "--title", "Jynet", "--command", "40001"}), 1);  // gone now
}

// Both a registered name and a numeric message give 1 when no window has that class and title.
TEST(KvpostTest, MissingWindowGivesOne) {
    EXPECT_EQ(RunKvpost({"--class", "Nobody", "--title", "Nobody", "--message", "Kavlane"}), 1);
    EXPECT_EQ(RunKvpost({"--class", "Nobody", "--title", "Nobody", "--msg", "16"}), 1);
}

TEST(KvpostTest, BadUsageGivesTwo) {
    // Each case breaks one rule: no arguments, no message, a missing class or title, two kinds of
    // message at once, a command too large (70000) or negative, a wparam given with a command, a
    // non-numeric number or one with trailing junk, an empty name, an unknown or repeated option,
    // or an option without its value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--class", "A", "--title", "B"},
        {"--class", "A", "--command", "1"},
        {"--title", "B", "--command", "1"},
        {"--class", "A", "--title", "B", "--command", "1", "--msg", "2"},
        {"--class", "A", "--title", "B", "--message", "K", "--command", "1"},
        {"--class", "A", "--title", "B", "--command", "70000"},
        {"--class", "A", "--title", "B", "--command", "-1"},
        {"--class", "A", "--title", "B", "--command", "1", "--wparam", "3"},
        {"--class", "A", "--title", "B", "--msg", "x"},
        {"--class", "A", "--title", "B", "--msg", "1", "--lparam", "12z"},
        {"--class", "A", "--title", "B", "--message", ""},
        {"--class", "A", "--title", "B", "--command", "1", "--bogus", "1"},
        {"--class", "A", "--class", "A", "--title", "B", "--command", "1"},
        {"--class", "A", "--title", "B", "--command"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& argument : arguments) {
            shown += argument + " ";
        }
        // quiet keeps usage messages out of the output, and shown names the failing case in the
        // report.
        EXPECT_EQ(RunKvpost(arguments, true), 2) << shown;
    }
}
