#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/KvCoreExport.h"
#include "platform/WindowMessages.h"

namespace platform {

class MessageQueue;
class WindowEndpoint;

// A window: a class name, a title and a procedure, owned by the thread that
// created it, whose message queue receives what is posted to it. A window
// with a class name is also published in the user's runtime folder (see
// RuntimeDir.h), so that other processes can find it and post to it.
//
// The static functions are the public interface; a Window object itself is
// only held by the process-wide window table.
class Window {
public:
    // Makes a window on the calling thread and sends it WM_CREATE. Null when
    // the procedure is empty, when the window cannot be published, or when
    // WM_CREATE returns -1 (the window is then destroyed again).
    [[nodiscard]] static WindowHandle Create(std::string className, std::string title, WindowProc procedure);

    // Sends WM_DESTROY, then removes the window; its handle is dead from then
    // on. Only the owning thread may destroy a window: false otherwise, and
    // for a handle that names no window of this process.
    static bool Destroy(WindowHandle window);

    // Queues a message for the window, in this process or another, from any
    // thread. False when the window does not exist or cannot be reached. The
    // desktop tray plugin posts the icon's clicks and the menu's commands.
    KV_CORE_EXPORT static bool Post(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam);

    // Runs the procedure and returns its result: directly on the owning thread,
    // otherwise through the owner's message loop, waiting for it. Windows of
    // other processes cannot be sent to: 0, and nothing is delivered.
    static LRESULT Send(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam);

    // Asks a window, here or in another process, to show itself and come to
    // the front: WM_SHOWWINDOW (wParam 1) then WM_ACTIVATE (WA_ACTIVE). Only
    // its own program can raise its toplevel on the desktop, so it is told
    // rather than moved. False when the window cannot be reached.
    static bool BringToFront(WindowHandle window);

    // A window whose class and title match, both compared without regard to
    // ASCII case; an empty class or title matches any. Windows of this process
    // come first, then live windows of other processes of the same user.
    [[nodiscard]] static WindowHandle Find(std::string_view className, std::string_view title);

    // What a procedure does with the messages it leaves alone: WM_CLOSE
    // destroys the window, WM_QUERYENDSESSION agrees (1), everything else 0.
    static LRESULT DefaultProc(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam);

    // True while the handle names a live window, here or in another process.
    [[nodiscard]] static bool IsWindow(WindowHandle window);

    // True inside a procedure running a message posted by another process,
    // whose lParam is then a number and must not be taken for a pointer.
    [[nodiscard]] static bool InForeignMessage();

    // Runs the procedure for a queued message; see MessageQueue::Dispatch.
    static LRESULT Deliver(const Message& message);

    Window(WindowHandle handle, std::string className, std::string title, WindowProc procedure,
           std::shared_ptr<MessageQueue> queue);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] const std::string& ClassName() const { return m_className; }
    [[nodiscard]] const std::string& Title() const { return m_title; }
    [[nodiscard]] const MessageQueue* Queue() const { return m_queue.get(); }
    [[nodiscard]] bool Matches(std::string_view className, std::string_view title) const;

private:
    [[nodiscard]] bool OwnedByCallingThread() const { return m_owner == std::this_thread::get_id(); }
    LRESULT Call(uint32_t message, WPARAM wParam, LPARAM lParam, bool foreign);

    const WindowHandle m_handle;
    const std::string m_className;
    const std::string m_title;
    const WindowProc m_procedure;
    const std::shared_ptr<MessageQueue> m_queue;
    const std::thread::id m_owner;
    // Touched by the owning thread only (create, destroy, its end).
    std::unique_ptr<WindowEndpoint> m_endpoint;
    bool m_destroying = false;
};

}  // namespace platform
