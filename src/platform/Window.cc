/*
 * Keeps this process's windows in a registry keyed by handle and runs each window's procedure on
 * the thread that created it. Create publishes windows that have a class name as endpoints, so
 * other processes can find them and post to them; Find, Post and IsWindow try the local registry
 * first and then fall back to the socket path of a remote handle. Deliver and Call run the
 * procedure, and a thread-local flag records whether the current message came from another
 * process.
 */
#include "platform/Window.h"

#include "platform/MessageQueue.h"
#include "platform/WindowEndpoint.h"
#include "platform/WindowRegistry.h"

namespace platform {
namespace {

// Only ForeignScope writes this flag, and InForeignMessage reads it; it holds for exactly one
// procedure call.
thread_local bool t_inForeignMessage = false;

// Marks the calling thread as running a foreign message for one procedure
// call, and restores the outer state however the call ends.
class ForeignScope {
public:
    // The outer value is saved so that nested calls restore it. For example, a foreign message
    // whose procedure Sends to its own window runs the inner call with false, and the flag is true
    // again once that call returns.
    explicit ForeignScope(bool foreign) : m_outer(t_inForeignMessage) { t_inForeignMessage = foreign; }
    ~ForeignScope() { t_inForeignMessage = m_outer; }
    ForeignScope(const ForeignScope&) = delete;
    ForeignScope& operator=(const ForeignScope&) = delete;

private:
    const bool m_outer;
};

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

// An empty wanted name matches anything: Find("", "Main") takes any class whose title is "main" in
// any ASCII case.
bool NameMatches(std::string_view wanted, std::string_view actual) {
    return wanted.empty() || EqualsIgnoringCase(wanted, actual);
}

}  // namespace

Window::Window(WindowHandle handle, std::string className, std::string title, WindowProc procedure,
               std::shared_ptr<MessageQueue> queue)
    : m_handle(handle),
      m_className(std::move(className)),
      m_title(std::move(title)),
      m_procedure(std::move(procedure)),
      m_queue(std::move(queue)),
      m_owner(std::this_thread::get_id()) {}

Window::~Window() = default;

WindowHandle Window::Create(std::string className, std::string title, WindowProc procedure) {
    if (!procedure) {
        return nullptr;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    const WindowHandle handle = registry.NewHandle();
    auto window = std::make_shared<Window>(handle, std::move(className), std::move(title), std::move(procedure),
                                           MessageQueue::ForCurrentThread());
    // Windows without a class name are never published, so only this process can reach them.
    if (!window->m_className.empty()) {
        // Published before WM_CREATE, so that a failure sends the procedure nothing.
        std::weak_ptr<MessageQueue> queue = window->m_queue;
        // The callback captures the handle and a weak queue, not the window. Once the owning
        // thread's queue is gone, messages that arrive from outside are dropped, and those that
        // are queued are marked foreign.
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
    // The window is registered before WM_CREATE so that the procedure can already post to it or
    // look it up. On -1, Destroy then sends WM_DESTROY from the creating thread, which owns the
    // window.
    registry.Insert(handle, window);
    if (window->Call(WM_CREATE, 0, 0, false) == -1) {
        Destroy(handle);
        return nullptr;
    }
    return handle;
}

bool Window::Destroy(WindowHandle handle) {
    std::shared_ptr<Window> window = WindowRegistry::Instance().Local(handle);
    // The m_destroying check stops a procedure that calls Destroy while handling WM_DESTROY, so
    // WM_DESTROY is sent only once.
    if (!window || !window->OwnedByCallingThread() || window->m_destroying) {
        return false;
    }
    window->m_destroying = true;
    window->m_endpoint.reset();  // no more messages from other processes
    window->Call(WM_DESTROY, 0, 0, false);
    WindowRegistry::Instance().Erase(handle);
    return true;
}

bool Window::Post(WindowHandle handle, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (handle == nullptr) {
        return false;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    // A handle that is not local may name a window found in another process; RemotePath gives an
    // empty string when it names neither, and then the call fails.
    if (std::shared_ptr<Window> window = registry.Local(handle)) {
        return window->m_queue->Post(Message{handle, message, wParam, lParam, false});
    }
    const std::string socketPath = registry.RemotePath(handle);
    return !socketPath.empty() && WindowEndpoint::PostTo(socketPath, message, wParam, lParam);
}

bool Window::BringToFront(WindowHandle window) {
    return Post(window, WM_SHOWWINDOW, 1, 0) && Post(window, WM_ACTIVATE, WA_ACTIVE, 0);
}

LRESULT Window::Send(WindowHandle handle, uint32_t message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = WindowRegistry::Instance().Local(handle);
    // Remote or dead handles give 0 without any delivery.
    if (!window) {
        return 0;
    }
    // The owning thread calls the procedure directly instead of queueing the message and then
    // waiting on its own loop.
    if (window->OwnedByCallingThread()) {
        return window->Call(message, wParam, lParam, false);
    }
    return window->m_queue->SendAndWait(Message{handle, message, wParam, lParam, false});
}

WindowHandle Window::Find(std::string_view className, std::string_view title) {
    WindowRegistry& registry = WindowRegistry::Instance();
    if (WindowHandle local = registry.FindLocal(className, title)) {
        return local;
    }
    const std::string socketPath =
        WindowEndpoint::FindPublished([className, title](const std::string& otherClass, const std::string& otherTitle) {
            return NameMatches(className, otherClass) && NameMatches(title, otherTitle);
        });
    return socketPath.empty() ? nullptr : registry.RemoteHandle(socketPath);
}

LRESULT Window::DefaultProc(WindowHandle window, uint32_t message, WPARAM, LPARAM) {
    switch (message) {
        // WM_CLOSE destroys the window only when the calling thread owns it, because Destroy
        // refuses any other thread.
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

bool Window::InForeignMessage() { return t_inForeignMessage; }

LRESULT Window::Deliver(const Message& message) {
    std::shared_ptr<Window> window = WindowRegistry::Instance().Local(message.window);
    // By the time a queued message is delivered, its window may already be destroyed or belong to
    // another thread; then nothing runs and the result is 0.
    if (!window || !window->OwnedByCallingThread()) {
        return 0;
    }
    return window->Call(message.message, message.wParam, message.lParam, message.foreign);
}

bool Window::Matches(std::string_view className, std::string_view title) const {
    return NameMatches(className, m_className) && NameMatches(title, m_title);
}

LRESULT Window::Call(uint32_t message, WPARAM wParam, LPARAM lParam, bool foreign) {
    // Nested calls (a procedure sending to itself) see their own origin.
    ForeignScope scope(foreign);
    return m_procedure(m_handle, message, wParam, lParam);
}

}  // namespace platform
