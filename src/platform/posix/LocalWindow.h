#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/WindowMessages.h"

namespace platform {

class ThreadQueue;
class WindowEndpoint;

// A window of this process (see Window.h): held only by the process-wide
// window table (WindowRegistry), which hands out its handle.
class LocalWindow {
public:
    LocalWindow(WindowHandle handle, std::string className, std::string title, WindowProc procedure,
                std::shared_ptr<ThreadQueue> queue);
    ~LocalWindow();
    LocalWindow(const LocalWindow&) = delete;
    LocalWindow& operator=(const LocalWindow&) = delete;

    // Runs the procedure for a queued message; see MessageQueue::Dispatch.
    static LRESULT Deliver(const Message& message);
    // Whether the calling thread runs a procedure for a foreign message.
    [[nodiscard]] static bool InForeignMessage();

    [[nodiscard]] const std::string& ClassName() const { return m_className; }
    [[nodiscard]] const std::string& Title() const { return m_title; }
    [[nodiscard]] const ThreadQueue* Queue() const { return m_queue.get(); }
    [[nodiscard]] bool Matches(std::string_view className, std::string_view title) const;

private:
    [[nodiscard]] bool OwnedByCallingThread() const { return m_owner == std::this_thread::get_id(); }
    LRESULT Call(uint32_t message, WPARAM wParam, LPARAM lParam, bool foreign);

    friend class Window;  // its static functions create, run and destroy windows

    const WindowHandle m_handle;
    const std::string m_className;
    const std::string m_title;
    const WindowProc m_procedure;
    const std::shared_ptr<ThreadQueue> m_queue;
    const std::thread::id m_owner;
    // Touched by the owning thread only (create, destroy, its end).
    std::unique_ptr<WindowEndpoint> m_endpoint;
    bool m_destroying = false;
};

// Whether a wanted class or title (empty: any) matches an actual one, ASCII
// case ignored.
[[nodiscard]] bool WindowNameMatches(std::string_view wanted, std::string_view actual);

}  // namespace platform
