/*
 * Gives windows and their messages a home without a windowing system: a process-wide registry maps
 * each handle to a LocalWindow bound to its creating thread's ThreadQueue. Windows with a class
 * name are also published through WindowEndpoint, so other processes can find them and post to
 * them over a socket. Post and Send choose between a local queue and a remote path. Send only
 * reaches local windows, and across threads it waits for the owning thread. Destroy and WM_CREATE
 * run on the owning thread only.
 */
#include "platform/Window.h"

#include "platform/posix/LocalWindow.h"
#include "platform/posix/ThreadQueue.h"
#include "platform/posix/WindowEndpoint.h"
#include "platform/posix/WindowRegistry.h"

namespace platform {

WindowHandle Window::Create(std::string className, std::string title, WindowProc procedure, int /*classIcon*/) {
    if (!procedure) {
        return nullptr;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    const WindowHandle handle = registry.NewHandle();
    auto window = std::make_shared<LocalWindow>(handle, std::move(className), std::move(title), std::move(procedure),
                                                ThreadQueue::ForCurrentThread());
    // Windows without a class name get no endpoint, so other processes can neither find them nor
    // post to them.
    if (!window->m_className.empty()) {
        // Published before WM_CREATE, so that a failure sends the procedure nothing.
        std::weak_ptr<ThreadQueue> queue = window->m_queue;
        // The callback holds only a weak_ptr, so messages arriving after the thread's queue is
        // gone are dropped.
        window->m_endpoint = WindowEndpoint::Publish(
            window->m_className, window->m_title, [handle, queue](uint32_t message, WPARAM wParam, LPARAM lParam) {
                if (auto target = queue.lock()) {
                    (void)target->Post(Message{handle, message, wParam, lParam, true});
                }
            });
        if (!window->m_endpoint) {
            return nullptr;
        }
    }
    registry.Insert(handle, window);
    // A procedure that answers WM_CREATE with -1 aborts creation: the window still gets
    // WM_DESTROY, and null is returned.
    if (window->Call(WM_CREATE, 0, 0, false) == -1) {
        Destroy(handle);
        return nullptr;
    }
    return handle;
}

bool Window::Destroy(WindowHandle handle) {
    std::shared_ptr<LocalWindow> window = WindowRegistry::Instance().Local(handle);
    // m_destroying stops a second Destroy, for example one made from inside WM_DESTROY, from
    // running again.
    if (!window || !window->OwnedByCallingThread() || window->m_destroying) {
        return false;
    }
    window->m_destroying = true;
    window->m_endpoint.reset();  // no more messages from other processes
    window->Call(WM_DESTROY, 0, 0, false);
    // The window is erased only after WM_DESTROY, so the procedure can still reach it by handle
    // during that message.
    WindowRegistry::Instance().Erase(handle);
    return true;
}

bool Window::Post(WindowHandle handle, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (handle == nullptr) {
        return false;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    if (std::shared_ptr<LocalWindow> window = registry.Local(handle)) {
        return window->m_queue->Post(Message{handle, message, wParam, lParam, false});
    }
    // A handle that is not local may name a window in another process; an empty path means the
    // handle is unknown.
    const std::string socketPath = registry.RemotePath(handle);
    return !socketPath.empty() && WindowEndpoint::PostTo(socketPath, message, wParam, lParam);
}

bool Window::BringToFront(WindowHandle window) {
    // WM_ACTIVATE is posted only if the WM_SHOWWINDOW post succeeded.
    return Post(window, WM_SHOWWINDOW, 1, 0) && Post(window, WM_ACTIVATE, WA_ACTIVE, 0);
}

LRESULT Window::Send(WindowHandle handle, uint32_t message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<LocalWindow> window = WindowRegistry::Instance().Local(handle);
    if (!window) {
        return 0;
    }
    // On another thread, the owner runs the message inside its Take while this thread waits, and
    // the result is 0 if that thread ends first.
    if (window->OwnedByCallingThread()) {
        return window->Call(message, wParam, lParam, false);
    }
    return window->m_queue->SendAndWait(Message{handle, message, wParam, lParam, false});
}

WindowHandle Window::Find(std::string_view className, std::string_view title) {
    WindowRegistry& registry = WindowRegistry::Instance();
    // Local windows take precedence over published ones with matching names.
    if (WindowHandle local = registry.FindLocal(className, title)) {
        return local;
    }
    const std::string socketPath =
        WindowEndpoint::FindPublished([className, title](const std::string& otherClass, const std::string& otherTitle) {
            return WindowNameMatches(className, otherClass) && WindowNameMatches(title, otherTitle);
        });
    return socketPath.empty() ? nullptr : registry.RemoteHandle(socketPath);
}

LRESULT Window::DefaultProc(WindowHandle window, uint32_t message, WPARAM, LPARAM) {
    switch (message) {
        case WM_CLOSE:
            Destroy(window);
            return 0;
        case WM_QUERYENDSESSION:
            return 1;
        default:
            return 0;
    }
}

bool Window::IsWindow(WindowHandle handle) {
    if (handle == nullptr) {
        return false;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    if (registry.Local(handle)) {
        return true;
    }
    const std::string socketPath = registry.RemotePath(handle);
    return !socketPath.empty() && WindowEndpoint::IsLive(socketPath);
}

bool Window::InForeignMessage() { return LocalWindow::InForeignMessage(); }

}  // namespace platform
