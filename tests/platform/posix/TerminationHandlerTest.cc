/*
 * Tests TerminationHandler, which turns SIGTERM, SIGINT or SIGHUP into a message posted to a
 * window. Forked agents run a recording window with the handler installed and are signalled from
 * outside, and the recorded file then shows what arrived. In-process tests raise the signal
 * themselves and read the posted message from the queue. They also check that only one handler can
 * be installed at a time, that releasing the returned handle restores the default action, and that
 * a forked child does not forward its signal to the parent's window.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "RecordingWindow.h"
#include "platform/MessageQueue.h"
#include "platform/TerminationHandler.h"
#include "platform/Window.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace platform;
using kvtest::RecordLine;

namespace {

// Installs the handler the way the agent does: the signal becomes its exit command.
std::shared_ptr<void> ExitOnSignal(WindowHandle window) {
    // The returned handle keeps the handler installed, so the caller must hold it for as long as
    // signals should be forwarded.
    return TerminationHandler::Install(window, WM_COMMAND, 40001);
}

}  // namespace

TEST(TerminationHandlerTest, SignalBecomesTheConfiguredMessage) {
    // Each signal gets a fresh agent and folder, because the first signal ends the agent.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        kvtest::TempDir dir;
        kvtest::ReadyPipe ready;
        kvtest::ChildProcess agent([&] {
            return kvtest::RunRecordingWindow("TermTest", "agent", dir.Path() / "received", ready, ExitOnSignal);
        });
        ASSERT_TRUE(ready.Wait());
        ASSERT_EQ(kill(agent.Pid(), signal), 0);
        EXPECT_EQ(agent.Wait(), kvtest::kRecordingWindowClosed);
        // The configured WM_COMMAND arrives first, then the window closes, and nothing else is
        // recorded.
        EXPECT_EQ(kvtest::ReadFile(dir.Path() / "received"), RecordLine(WM_COMMAND, 40001, 0, false) +
                                                                 RecordLine(WM_CLOSE, 0, 0, false) +
                                                                 RecordLine(WM_DESTROY, 0, 0, false));
    }
}

TEST(TerminationHandlerTest, RemovedHandlerGivesTheSignalItsDefaultActionBack) {
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    kvtest::ChildProcess agent([&] {
        return kvtest::RunRecordingWindow("TermTest", "removed", dir.Path() / "received", ready,
                                          [](WindowHandle window) -> std::shared_ptr<void> {
                                              // Installed, then removed at once.
                                              if (!TerminationHandler::Install(window, WM_CLOSE, 0)) {
                                                  return nullptr;
                                              }
                                              // A non-null value that does not hold the handler.
                                              return std::make_shared<int>(0);
                                          });
    });
    ASSERT_TRUE(ready.Wait());
    ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
    EXPECT_EQ(agent.Wait(), -1);  // killed by the signal, not closed
}

TEST(TerminationHandlerTest, OneHandlerAtATime) {
    const WindowHandle window = Window::Create("", "single", &Window::DefaultProc);
    ASSERT_NE(window, nullptr);
    auto first = TerminationHandler::Install(window, WM_CLOSE, 0);
    ASSERT_NE(first, nullptr);
    // A second install while the first handle lives fails with null, even for the same window and
    // message.
    EXPECT_EQ(TerminationHandler::Install(window, WM_CLOSE, 0), nullptr);
    first.reset();
    // Once the first handle is released, installing works again.
    EXPECT_NE(TerminationHandler::Install(window, WM_CLOSE, 0), nullptr);
    EXPECT_TRUE(Window::Destroy(window));
}

TEST(TerminationHandlerTest, InstalledHandlerForwardsInThisProcess) {
    const WindowHandle window = Window::Create("", "forward", &Window::DefaultProc);
    ASSERT_NE(window, nullptr);
    auto handler = TerminationHandler::Install(window, WM_USER + 9, 3, 4);
    ASSERT_NE(handler, nullptr);
    // raise sends SIGTERM to this process, and the handler turns it into a posted message instead
    // of ending the test.
    ASSERT_EQ(raise(SIGTERM), 0);
    Message message;
    ASSERT_TRUE(MessageQueue::Get(message));  // posted by the handler's thread
    EXPECT_EQ(message.window, window);
    EXPECT_EQ(message.message, WM_USER + 9u);
    EXPECT_EQ(message.wParam, 3u);
    // lParam 4 is the last argument given to Install.
    EXPECT_EQ(message.lParam, 4);
    handler.reset();
    EXPECT_TRUE(Window::Destroy(window));
}

TEST(TerminationHandlerTest, ForkedChildDoesNotForwardToItsParent) {
    const WindowHandle window = Window::Create("", "parent", &Window::DefaultProc);
    ASSERT_NE(window, nullptr);
    auto handler = TerminationHandler::Install(window, WM_USER + 1, 0);
    ASSERT_NE(handler, nullptr);
    kvtest::ReadyPipe ready;
    kvtest::ReadyPipe never;
    kvtest::ChildProcess child([&] {
        ready.Notify();
        (void)never.Wait(60000);
        return 0;
    });
    ASSERT_TRUE(ready.Wait());
    // The child inherited the handler through fork, but SIGTERM ends it instead of posting to the
    // parent's window.
    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    EXPECT_EQ(child.Wait(), -1);  // the default action: ended by the signal
    // The parent's own signal still arrives, and arrives alone.
    ASSERT_EQ(raise(SIGTERM), 0);
    Message message;
    ASSERT_TRUE(MessageQueue::Get(message));
    EXPECT_EQ(message.message, WM_USER + 1u);
    handler.reset();
    // Peek finds nothing, so the child's SIGTERM never reached this queue.
    EXPECT_FALSE(MessageQueue::Peek(message));
    EXPECT_TRUE(Window::Destroy(window));
}
