/*
 * Checks windows that another process owns. A forked child runs a recording window
 * (RunRecordingWindow) that writes one RecordLine for each message it handles, with a flag for
 * messages that arrived from another process. The parent finds that window by class and title
 * through the entries published in the runtime folder, then posts to it. ReadyPipe makes the
 * parent wait until the child's window exists. After the child ends, the tests check what the
 * child recorded and that its published entries are gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RecordingWindow.h"
#include "platform/MessageQueue.h"
#include "platform/RegisteredMessage.h"
#include "platform/RuntimeDir.h"
#include "platform/Window.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace platform;
using kvtest::RecordLine;

namespace {

// Runtime-folder entries published by process pid.
int EntriesOf(pid_t pid) {
    // The pid is followed by a dot, so the prefix for pid 12 does not match entries of pid 123.
    const std::string prefix = "window." + std::to_string(pid) + ".";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(RuntimeDirectory())) {
        // rfind(prefix, 0) == 0 tests whether the file name starts with prefix.
        count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

}  // namespace

TEST(CrossProcessWindowTest, FindsAWindowOfAnotherProcessAndPostsToIt) {
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess child(
        [&] { return kvtest::RunRecordingWindow("Jynet", "Jynet", dir.Path() / "received", ready); });
    ASSERT_TRUE(ready.Wait());

    // A registered message is a number taken from its name, and the child's record shows the same
    // number, so both processes map "Kavlane" to the same value.
    const uint32_t kavlane = RegisteredMessage::Register("Kavlane");
    ASSERT_NE(kavlane, 0u);
    const WindowHandle window = Window::Find("Jynet", "Jynet");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Window::IsWindow(window));
    EXPECT_EQ(Window::Find("jynet", "JYNET"), window);  // the same handle for the same window
    EXPECT_TRUE(Window::Post(window, kavlane, 0, 0));
    EXPECT_TRUE(Window::Post(window, WM_USER + 5, 7, -9));
    EXPECT_TRUE(Window::Post(window, WM_COMMAND, 40001, 0));

    // The expected record shows how the child closes itself: after command 40001 comes a WM_CLOSE
    // and a WM_DESTROY not marked foreign. The three posted messages are marked foreign.
    EXPECT_EQ(child.Wait(), kvtest::kRecordingWindowClosed);
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "received"),
              RecordLine(kavlane, 0, 0, true) + RecordLine(WM_USER + 5, 7, -9, true) +
                  RecordLine(WM_COMMAND, 40001, 0, true) + RecordLine(WM_CLOSE, 0, 0, false) +
                  RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_FALSE(Window::IsWindow(window));
    EXPECT_FALSE(Window::Post(window, WM_USER, 0, 0));
    EXPECT_EQ(Window::Find("Jynet", "Jynet"), nullptr);
    // Destroying the window withdrew every entry its process published.
    EXPECT_EQ(EntriesOf(child.Pid()), 0);  // withdrawn when destroyed
}

TEST(CrossProcessWindowTest, TellsApartWindowsOfAnotherProcessByClassAndTitle) {
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    kvtest::ReadyPipe dialogGone;
    kvtest::ChildProcess child([&] {
        // A second window, as the companion's dialog: closing it is recorded too.
        std::string dialogRecording;
        const WindowHandle dialog =
            Window::Create("#32770", "Jyshare", [&](WindowHandle self, uint32_t message, WPARAM wParam, LPARAM lParam) {
                dialogRecording += RecordLine(message, wParam, lParam, Window::InForeignMessage());
                if (message == WM_DESTROY) {
                    dialogGone.Notify();
                }
                return Window::DefaultProc(self, message, wParam, lParam);
            });
        // A distinct exit code tells a failed dialog creation apart from the recording window's
        // own results.
        if (dialog == nullptr) {
            return 80;
        }
        const int result = kvtest::RunRecordingWindow("Jynet", "Jynet", dir.Path() / "main", ready);
        // The dialog's record is written only after the main window's loop ends, when the dialog
        // is already destroyed.
        kvtest::WriteFile(dir.Path() / "dialog", dialogRecording);
        return result;
    });
    ASSERT_TRUE(ready.Wait());

    const WindowHandle main = Window::Find("Jynet", "Jynet");
    const WindowHandle dialog = Window::Find("#32770", "Jyshare");
    ASSERT_NE(main, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(main, dialog);
    EXPECT_EQ(Window::Find("#32770", "Jynet"), nullptr);
    EXPECT_EQ(Window::Find("Jynet", "Jyshare"), nullptr);
    EXPECT_EQ(Window::Find("", "Jyshare"), dialog);

    EXPECT_TRUE(Window::Post(dialog, WM_CLOSE, 0, 0));
    // The close runs in the child at its own pace, so IsWindow is checked only after the dialog's
    // WM_DESTROY has signalled.
    ASSERT_TRUE(dialogGone.Wait());
    EXPECT_FALSE(Window::IsWindow(dialog));
    EXPECT_TRUE(Window::IsWindow(main));
    EXPECT_EQ(Window::Find("#32770", "Jyshare"), nullptr);
    EXPECT_TRUE(Window::Post(main, WM_CLOSE, 0, 0));
    EXPECT_EQ(child.Wait(), kvtest::kRecordingWindowClosed);
    EXPECT_EQ(
        kvtest::ReadFile(dir.Path() / "dialog"),
        RecordLine(WM_CREATE, 0, 0, false) + RecordLine(WM_CLOSE, 0, 0, true) + RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "main"),
              RecordLine(WM_CLOSE, 0, 0, true) + RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_EQ(EntriesOf(child.Pid()), 0);
}

TEST(CrossProcessWindowTest, WindowOfAProcessThatEndedIsNotFoundAndItsEntriesGo) {
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess child([&] {
        if (Window::Create("Jynet", "Jynet", &Window::DefaultProc) == nullptr) {
            return 1;
        }
        ready.Notify();
        // Returning here ends the child with its window still published.
        return 0;  // ends at once, as a crash would: nothing is withdrawn
    });
    ASSERT_TRUE(ready.Wait());
    ASSERT_EQ(child.Wait(), 0);
    // The dead process left both of its entries behind.
    ASSERT_EQ(EntriesOf(child.Pid()), 2);

    // Find sees that the owner has ended, finds nothing and removes that process's entries.
    EXPECT_EQ(Window::Find("Jynet", "Jynet"), nullptr);
    EXPECT_EQ(EntriesOf(child.Pid()), 0);
}

TEST(CrossProcessWindowTest, HandleOfAWindowThatWentAwayStopsWorking) {
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess child(
        [&] { return kvtest::RunRecordingWindow("CrossTest", "gone", dir.Path() / "received", ready); });
    ASSERT_TRUE(ready.Wait());
    const WindowHandle window = Window::Find("CrossTest", "gone");
    ASSERT_NE(window, nullptr);
    // Send cannot reach another process: it returns 0 and the procedure never sees it. Post still
    // works.
    EXPECT_EQ(Window::Send(window, WM_USER, 0, 0), 0);  // no sending across processes
    EXPECT_TRUE(Window::Post(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(child.Wait(), kvtest::kRecordingWindowClosed);
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "received"),
              RecordLine(WM_CLOSE, 0, 0, true) + RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_FALSE(Window::IsWindow(window));
    EXPECT_FALSE(Window::Post(window, WM_USER, 0, 0));
}

TEST(CrossProcessWindowTest, BringToFrontAsksTheWindowToShowAndActivateItself) {
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess child(
        [&] { return kvtest::RunRecordingWindow("#32770", "Jyshare", dir.Path() / "received", ready); });
    ASSERT_TRUE(ready.Wait());
    const WindowHandle window = Window::Find("#32770", "Jyshare");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Window::BringToFront(window));
    EXPECT_TRUE(Window::Post(window, WM_COMMAND, 40001, 0));
    EXPECT_EQ(child.Wait(), kvtest::kRecordingWindowClosed);
    // BringToFront arrives in the child as WM_SHOWWINDOW with wParam 1 and then WM_ACTIVATE with
    // WA_ACTIVE, both foreign and both before the posted command.
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "received"),
              RecordLine(WM_SHOWWINDOW, 1, 0, true) + RecordLine(WM_ACTIVATE, WA_ACTIVE, 0, true) +
                  RecordLine(WM_COMMAND, 40001, 0, true) + RecordLine(WM_CLOSE, 0, 0, false) +
                  RecordLine(WM_DESTROY, 0, 0, false));
    // Once the child has ended, the window is gone and BringToFront fails.
    EXPECT_FALSE(Window::BringToFront(window));  // gone
}
