/*
 * Checks the window layer on the calling thread's message queue. Create runs the procedure for
 * WM_CREATE at once and publishes the window. Post queues a message for the owning thread, which
 * RunLoop or Get, Peek and Dispatch hand to the procedure. Send calls the procedure on the owning
 * thread and returns its result. PostQuit makes Get return false once nothing else is queued.
 * Tests that make windows on the test thread destroy or close them before returning, because that
 * thread's queue serves every test after them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "PublishedWindows.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"

using namespace platform;

namespace {

// Runs the calling thread's loop until the quit message; returns its code.
int RunLoop() {
    Message message;
    while (MessageQueue::Get(message)) {
        MessageQueue::Dispatch(message);
    }
    // wParam is unsigned, so the code goes through the signed LPARAM before int to come back
    // negative: PostQuit(-2) yields -2 here.
    return static_cast<int>(static_cast<LPARAM>(message.wParam));
}

}  // namespace

TEST(WindowTest, LoopRunsPostedMessagesInOrderAndCloseEndsItThroughDestroy) {
    std::vector<uint32_t> seen;
    const WindowHandle window =
        Window::Create("WindowTest", "order", [&](WindowHandle self, uint32_t message, WPARAM wParam, LPARAM lParam) {
            seen.push_back(message);
            if (message == WM_DESTROY) {
                MessageQueue::PostQuit(7);
            }
            return Window::DefaultProc(self, message, wParam, lParam);
        });
    ASSERT_NE(window, nullptr);
    // Creating one window publishes exactly the entries one window takes, and the last check below
    // expects them all withdrawn after destruction.
    EXPECT_EQ(kvtest::PublishedWindowEntries(), kvtest::EntriesPerPublishedWindow());
    EXPECT_TRUE(Window::Post(window, WM_USER + 1, 0, 0));
    EXPECT_TRUE(Window::Post(window, WM_USER + 2, 0, 0));
    EXPECT_TRUE(Window::Post(window, WM_CLOSE, 0, 0));

    EXPECT_EQ(RunLoop(), 7);
    // WM_CREATE comes from inside Create, before any post. WM_CLOSE reaches DefaultProc, which
    // destroys the window, and the WM_DESTROY branch posts the quit that ends RunLoop with 7.
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER + 1, WM_USER + 2, WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(Window::IsWindow(window));
    EXPECT_FALSE(Window::Post(window, WM_USER, 0, 0));
    EXPECT_EQ(kvtest::PublishedWindowEntries(), 0);
}

TEST(WindowTest, QuitComesAfterMessagesPostedBeforeItWithItsCode) {
    for (const int code : {0, 1, -2, 40001}) {
        SCOPED_TRACE(code);
        std::vector<std::pair<uint32_t, LPARAM>> seen;
        const WindowHandle window =
            Window::Create("", "quit", [&](WindowHandle, uint32_t message, WPARAM, LPARAM lParam) {
                seen.emplace_back(message, lParam);
                return LRESULT{0};
            });
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(Window::Post(window, WM_USER, 0, 11));
        // Post 12 goes in after the quit, yet it is expected before it: the quit is delivered only
        // once no other message is waiting.
        MessageQueue::PostQuit(code);
        EXPECT_TRUE(Window::Post(window, WM_USER, 0, 12));

        Message message;
        ASSERT_TRUE(MessageQueue::Get(message));
        MessageQueue::Dispatch(message);
        ASSERT_TRUE(MessageQueue::Get(message));
        MessageQueue::Dispatch(message);
        // The third Get finds only the quit request: it returns false and still fills message with
        // WM_QUIT and the code in wParam, including 0, negative and large codes.
        EXPECT_FALSE(MessageQueue::Get(message));
        EXPECT_EQ(message.message, WM_QUIT);
        EXPECT_EQ(static_cast<int>(static_cast<LPARAM>(message.wParam)), code);
        EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, LPARAM>>{{WM_CREATE, 0}, {WM_USER, 11}, {WM_USER, 12}}));
        EXPECT_FALSE(MessageQueue::Peek(message));  // the quit request is used up
        EXPECT_TRUE(Window::Destroy(window));
    }
}

TEST(WindowTest, SendOnTheOwningThreadRunsAtOnceAheadOfPostedMessages) {
    std::vector<uint32_t> seen;
    const WindowHandle window =
        Window::Create("", "send", [&](WindowHandle, uint32_t message, WPARAM wParam, LPARAM lParam) {
            seen.push_back(message);
            return static_cast<LRESULT>(wParam) * 10 + lParam;
        });
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Window::Post(window, WM_USER + 1, 0, 0));
    // Send does not queue on the owning thread: the procedure runs now and returns 4 * 10 + 2 =
    // 42, while the earlier post stays queued.
    EXPECT_EQ(Window::Send(window, WM_USER + 2, 4, 2), 42);
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER + 2}));

    Message message;
    // Peek with false copies the head message and leaves it queued, so the next Peek returns the
    // same message and removes it.
    ASSERT_TRUE(MessageQueue::Peek(message, false));  // looked at, left queued
    ASSERT_TRUE(MessageQueue::Peek(message));
    EXPECT_EQ(message.window, window);
    EXPECT_EQ(message.message, WM_USER + 1u);
    EXPECT_FALSE(message.foreign);
    // The posted message has wParam and lParam 0, so the procedure's 0 * 10 + 0 gives 0.
    EXPECT_EQ(MessageQueue::Dispatch(message), 0);
    EXPECT_FALSE(MessageQueue::Peek(message));
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER + 2, WM_USER + 1}));
    EXPECT_TRUE(Window::Destroy(window));
}

TEST(WindowTest, SendFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
    std::promise<WindowHandle> created;
    std::atomic<bool> ranOnOwner{false};
    std::thread owner([&] {
        const std::thread::id ownerId = std::this_thread::get_id();
        created.set_value(Window::Create(
            "", "owner", [&](WindowHandle self, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                if (message == WM_USER) {
                    ranOnOwner = std::this_thread::get_id() == ownerId;
                    return static_cast<LRESULT>(wParam) + lParam;
                }
                if (message == WM_DESTROY) {
                    MessageQueue::PostQuit(0);
                }
                return Window::DefaultProc(self, message, wParam, lParam);
            }));
        RunLoop();
    });
    const WindowHandle window = created.get_future().get();
    ASSERT_NE(window, nullptr);
    // The calling thread blocks until the owner's RunLoop handles the send, so ranOnOwner is set
    // and 40 + 2 comes back.
    EXPECT_EQ(Window::Send(window, WM_USER, 40, 2), 42);
    EXPECT_TRUE(ranOnOwner);
    // Only the owning thread may destroy a window, so the call fails and the window survives.
    // Closing it by a post works from any thread.
    EXPECT_FALSE(Window::Destroy(window));  // not the owner
    EXPECT_TRUE(Window::IsWindow(window));
    EXPECT_TRUE(Window::Post(window, WM_CLOSE, 0, 0));
    owner.join();
    EXPECT_FALSE(Window::IsWindow(window));
    // After the owner destroyed it, Send to the stale handle returns 0 and runs nothing.
    EXPECT_EQ(Window::Send(window, WM_USER, 40, 2), 0);
}

TEST(WindowTest, ThreadsSendingToEachOtherDoNotBlock) {
    // The main thread's window answers 10; the other thread's window asks the
    // main thread's window while the main thread waits for its own send.
    const WindowHandle mainWindow = Window::Create(
        "", "main",
        [](WindowHandle, uint32_t message, WPARAM, LPARAM) -> LRESULT { return message == WM_USER ? 10 : 0; });
    ASSERT_NE(mainWindow, nullptr);
    std::promise<WindowHandle> created;
    std::thread other([&] {
        created.set_value(Window::Create(
            "", "other", [&](WindowHandle self, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                if (message == WM_USER) {
                    // This runs on the other thread while the main thread is still blocked in its
                    // own Send below. The main thread must answer incoming sends while it waits,
                    // or both threads would wait on each other forever.
                    return Window::Send(mainWindow, WM_USER, 0, 0) + 1;
                }
                if (message == WM_DESTROY) {
                    MessageQueue::PostQuit(0);
                }
                return Window::DefaultProc(self, message, wParam, lParam);
            }));
        RunLoop();
    });
    const WindowHandle otherWindow = created.get_future().get();
    ASSERT_NE(otherWindow, nullptr);
    // The main window answers 10 and the other procedure adds 1, which gives 11.
    EXPECT_EQ(Window::Send(otherWindow, WM_USER, 0, 0), 11);
    EXPECT_TRUE(Window::Post(otherWindow, WM_CLOSE, 0, 0));
    other.join();
    EXPECT_TRUE(Window::Destroy(mainWindow));
}

TEST(WindowTest, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::vector<LPARAM>> received(kThreads);
    const WindowHandle window =
        Window::Create("", "many", [&](WindowHandle, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == WM_USER) {
                // wParam holds the poster's index, so each thread's values land in their own list,
                // and at() throws on an index outside the list.
                received.at(wParam).push_back(lParam);
            }
            return 0;
        });
    ASSERT_NE(window, nullptr);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([window, t] {
            for (int i = 0; i < kPerThread; ++i) {
                (void)Window::Post(window, WM_USER, static_cast<WPARAM>(t), i);
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // All posters are joined first, so every post is queued before the quit, and RunLoop drains
    // all 1000 posts before returning.
    MessageQueue::PostQuit(0);
    RunLoop();
    // Each thread posted 0 to 249 in order, so each list must read 0, 1, ..., 249.
    std::vector<LPARAM> expected(kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
        expected[static_cast<size_t>(i)] = i;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(received[static_cast<size_t>(t)], expected) << "thread " << t;
    }
    EXPECT_TRUE(Window::Destroy(window));
}

TEST(WindowTest, DefaultProcedureResults) {
    const WindowHandle window = Window::Create("", "default", &Window::DefaultProc);
    ASSERT_NE(window, nullptr);
    const struct {
        uint32_t message;
        LRESULT result;
    } cases[] = {
        {WM_QUERYENDSESSION, 1},  // agrees to end the session
        {WM_COMMAND, 0},
        {WM_USER, 0},
        {WM_CREATE, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Window::Send(window, c.message, 0, 0), c.result) << c.message;
    }
    EXPECT_TRUE(Window::IsWindow(window));
    // DefaultProc handles WM_CLOSE by destroying the window, so this Send returns only after the
    // window is gone.
    EXPECT_EQ(Window::Send(window, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(Window::IsWindow(window));
}

TEST(WindowTest, CreationRefusedByTheProcedureGivesNoWindow) {
    std::vector<uint32_t> seen;
    const WindowHandle window =
        Window::Create("WindowTest", "refused", [&](WindowHandle, uint32_t message, WPARAM, LPARAM) -> LRESULT {
            seen.push_back(message);
            // A procedure that answers -1 to WM_CREATE refuses creation. It still gets WM_DESTROY,
            // and nothing stays findable or published.
            return message == WM_CREATE ? -1 : 0;
        });
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_DESTROY}));
    EXPECT_EQ(Window::Find("WindowTest", "refused"), nullptr);
    EXPECT_EQ(kvtest::PublishedWindowEntries(), 0);
    // A null procedure gives no window.
    EXPECT_EQ(Window::Create("WindowTest", "no procedure", nullptr), nullptr);
}

TEST(WindowTest, NullAndUnknownHandlesAreRejected) {
    // A handle built from a constant, with no window behind it, fails every call the same way a
    // null handle does.
    const auto unknown = reinterpret_cast<WindowHandle>(uintptr_t{0x7fff0000});
    for (const WindowHandle handle : {WindowHandle{nullptr}, unknown}) {
        EXPECT_FALSE(Window::Post(handle, WM_USER, 0, 0));
        EXPECT_EQ(Window::Send(handle, WM_USER, 0, 0), 0);
        EXPECT_FALSE(Window::Destroy(handle));
        EXPECT_FALSE(Window::IsWindow(handle));
    }
}

TEST(WindowTest, FindMatchesClassAndTitleIgnoringCase) {
    const WindowHandle one = Window::Create("Alpha", "one", &Window::DefaultProc);
    const WindowHandle two = Window::Create("Alpha", "two", &Window::DefaultProc);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    const struct {
        const char* className;
        const char* title;
        WindowHandle expected;
    } cases[] = {
        {"Alpha", "one", one},       {"alpha", "TWO", two},    {"", "two", two},
        {"Alpha", "three", nullptr}, {"Beta", "one", nullptr}, {"Alph", "one", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Window::Find(c.className, c.title), c.expected) << c.className << "/" << c.title;
    }
    EXPECT_TRUE(Window::Destroy(one));
    EXPECT_EQ(Window::Find("Alpha", "one"), nullptr);
    EXPECT_TRUE(Window::Destroy(two));
}

TEST(WindowTest, WindowsEndWithTheirThread) {
    WindowHandle window = nullptr;
    // The thread ends without destroying its window.
    std::thread owner([&] { window = Window::Create("WindowTest", "orphan", &Window::DefaultProc); });
    owner.join();
    ASSERT_NE(window, nullptr);
    // The window ended with its thread: the handle is dead, Find misses it and its published
    // entries are gone.
    EXPECT_FALSE(Window::IsWindow(window));
    EXPECT_FALSE(Window::Post(window, WM_USER, 0, 0));
    EXPECT_EQ(Window::Find("WindowTest", "orphan"), nullptr);
    EXPECT_EQ(kvtest::PublishedWindowEntries(), 0);
}
