// Windows of the system's: found and posted to from another process, the
// origin of what reaches a procedure, what the system sends that a procedure
// does not see.
#include "platform/Window.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestHelper.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/win32/RecordLine.h"

#include <windows.h>

using namespace platform;
using kvtest::RecordLine;

namespace {

constexpr int kWindowClosed = 3;

// A helper process with a recording window of class "KvWinTest" and a title
// of its own; its recording, once it has ended, is in Record().
class RecordingHelper {
public:
    explicit RecordingHelper(const char* handler = "")
        : m_title(kvtest::UniqueName("agent")),
          m_ready(Event::Create(true, false, m_title + ".ready")),
          m_process(kvtest::StartHelper({"window", "KvWinTest", m_title, Record(), m_title + ".ready", handler},
                                        kvtest::ProgramProcess::Console::kNew)) {}

    // True once the window exists.
    bool Ready() { return m_ready && m_ready->Wait(30000) == WaitResult::Signaled; }
    const std::string& Title() const { return m_title; }
    std::string Record() const { return (m_dir.Path() / "received").string(); }
    kvtest::ProgramProcess& Process() { return m_process; }

private:
    kvtest::TempDir m_dir;
    const std::string m_title;
    const std::shared_ptr<Event> m_ready;
    kvtest::ProgramProcess m_process;
};

// Runs the calling thread's loop until the quit message.
void RunLoop() {
    Message message;
    while (MessageQueue::Get(message)) {
        MessageQueue::Dispatch(message);
    }
}

}  // namespace

TEST(CrossProcessWindowTest, FoundAndPostedToFromAnotherProcessWhoseMessagesAreForeign) {
    RecordingHelper agent;
    ASSERT_TRUE(agent.Ready());
    const WindowHandle window = Window::Find("kvwintest", agent.Title());  // class in any case
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Window::IsWindow(window));
    EXPECT_EQ(Window::Send(window, WM_USER + 9, 1, 2), 0);  // another process's: nothing delivered
    EXPECT_TRUE(Window::Post(window, WM_USER + 5, 7, -3));
    EXPECT_TRUE(Window::Post(window, WM_COMMAND, 40001, 0));
    EXPECT_EQ(agent.Process().Wait(), kWindowClosed);
    EXPECT_EQ(kvtest::ReadFile(agent.Record()),
              RecordLine(WM_USER + 5, 7, -3, true) + RecordLine(WM_COMMAND, 40001, 0, true) +
                  RecordLine(WM_CLOSE, 0, 0, false) + RecordLine(WM_DESTROY, 0, 0, false));
    EXPECT_FALSE(Window::IsWindow(window));
    EXPECT_FALSE(Window::Post(window, WM_USER, 0, 0));
    EXPECT_EQ(Window::Find("KvWinTest", agent.Title()), nullptr);
}

TEST(CrossProcessWindowTest, BringToFrontShowsTheWindow) {
    RecordingHelper agent;
    ASSERT_TRUE(agent.Ready());
    const WindowHandle window = Window::Find("KvWinTest", agent.Title());
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(reinterpret_cast<HWND>(window)));
    EXPECT_TRUE(Window::BringToFront(window));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return IsWindowVisible(reinterpret_cast<HWND>(window)) != FALSE; },
                                  std::chrono::seconds(10)));
    EXPECT_TRUE(Window::Post(window, WM_COMMAND, 40001, 0));
    EXPECT_EQ(agent.Process().Wait(), kWindowClosed);
    // Shown by its own thread at another process's request: as told from
    // elsewhere, its parameters are numbers.
    const std::string record = kvtest::ReadFile(agent.Record());
    EXPECT_NE(record.find(RecordLine(WM_SHOWWINDOW, 1, 0, true)), std::string::npos) << record;
    EXPECT_FALSE(Window::BringToFront(window));  // gone
}

// This layer's own posts and sends are local; the same messages posted or
// sent past it are foreign, as a program outside would post them.
TEST(WindowOriginTest, OnlyThisLayersOwnPostsAndSendsAreLocal) {
    // By message: sent messages overtake posted ones.
    std::map<uint32_t, std::string> recording;
    const WindowHandle window =
        Window::Create("", "origin",
                       [&](WindowHandle self, uint32_t message, platform::WPARAM wParam,
                           platform::LPARAM lParam) -> platform::LRESULT {
                           if (message >= WM_USER) {
                               recording[message] = RecordLine(message, wParam, lParam, Window::InForeignMessage());
                           }
                           if (message == WM_USER + 9) {
                               MessageQueue::PostQuit(0);
                           }
                           return Window::DefaultProc(self, message, wParam, lParam);
                       });
    ASSERT_NE(window, nullptr);
    const HWND native = reinterpret_cast<HWND>(window);
    EXPECT_TRUE(Window::Post(window, WM_USER + 1, 1, 11));
    EXPECT_TRUE(PostMessageA(native, WM_USER + 2, 2, 22));
    EXPECT_EQ(Window::Send(window, WM_USER + 3, 3, 33), 0);  // on this thread: a call
    std::thread other([&] {
        (void)Window::Send(window, WM_USER + 4, 4, 44);
        (void)SendMessageA(native, WM_USER + 5, 5, 55);
        (void)Window::Post(window, WM_USER + 9, 0, 0);
    });
    RunLoop();
    other.join();
    EXPECT_EQ(recording, (std::map<uint32_t, std::string>{{WM_USER + 1, RecordLine(WM_USER + 1, 1, 11, false)},
                                                          {WM_USER + 2, RecordLine(WM_USER + 2, 2, 22, true)},
                                                          {WM_USER + 3, RecordLine(WM_USER + 3, 3, 33, false)},
                                                          {WM_USER + 4, RecordLine(WM_USER + 4, 4, 44, false)},
                                                          {WM_USER + 5, RecordLine(WM_USER + 5, 5, 55, true)},
                                                          {WM_USER + 9, RecordLine(WM_USER + 9, 0, 0, false)}}));
    EXPECT_TRUE(Window::Destroy(window));
}

// A loop of the system's own (a modal dialog's, here a plain one) dispatches
// the posted messages: their origin is kept all the same.
TEST(WindowOriginTest, OriginSurvivesAnotherLoop) {
    std::string recording;
    const WindowHandle window =
        Window::Create("", "modal",
                       [&](WindowHandle self, uint32_t message, platform::WPARAM wParam,
                           platform::LPARAM lParam) -> platform::LRESULT {
                           if (message >= WM_USER) {
                               recording += RecordLine(message, wParam, lParam, Window::InForeignMessage());
                           }
                           return Window::DefaultProc(self, message, wParam, lParam);
                       });
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Window::Post(window, WM_USER + 1, 0, 1));
    EXPECT_TRUE(PostMessageA(reinterpret_cast<HWND>(window), WM_USER + 2, 0, 2));
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&message);
    }
    EXPECT_EQ(recording, RecordLine(WM_USER + 1, 0, 1, false) + RecordLine(WM_USER + 2, 0, 2, true));
    EXPECT_TRUE(Window::Destroy(window));
}

// The system's other messages get its default handling: a title set through
// WM_SETTEXT is the title FindWindow sees, without the procedure hearing of it.
TEST(WindowTest, TheSystemsOtherMessagesGoToItsDefaultProcedure) {
    std::vector<uint32_t> seen;
    const std::string title = kvtest::UniqueName("before");
    const WindowHandle window = Window::Create(
        "KvWinTest", title, [&](WindowHandle self, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
            seen.push_back(message);
            return Window::DefaultProc(self, message, wParam, lParam);
        });
    ASSERT_NE(window, nullptr);
    const std::string renamed = kvtest::UniqueName("after");
    ASSERT_TRUE(SetWindowTextA(reinterpret_cast<HWND>(window), renamed.c_str()));
    EXPECT_EQ(Window::Find("KvWinTest", renamed), window);
    EXPECT_EQ(Window::Find("KvWinTest", title), nullptr);
    EXPECT_TRUE(Window::Destroy(window));
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_DESTROY}));
}

TEST(TerminationHandlerTest, CtrlCBecomesTheConfiguredMessage) {
    RecordingHelper agent("handler");
    ASSERT_TRUE(agent.Ready());
    auto sender = kvtest::StartHelper({"ctrl-c", std::to_string(agent.Process().Pid())});
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(agent.Process().Wait(), kWindowClosed);
    EXPECT_EQ(kvtest::ReadFile(agent.Record()), RecordLine(WM_COMMAND, 40001, 0, false) +
                                                    RecordLine(WM_CLOSE, 0, 0, false) +
                                                    RecordLine(WM_DESTROY, 0, 0, false) + "signal 2\n");
}
