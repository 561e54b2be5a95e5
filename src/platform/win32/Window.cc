#include "platform/Window.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win32/MessageOrigin.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

// The class of windows made without a class name.
constexpr const char* kDefaultClassName = "KvWindow";
constexpr int kClassIconSize = 16;

// What a window of this layer carries: its procedure and where it is in its
// life. Shared, so that a procedure call keeps it alive while the window is
// destroyed under it.
struct WindowState {
    explicit WindowState(WindowProc windowProcedure) : procedure(std::move(windowProcedure)) {}

    const WindowProc procedure;
    WindowHandle handle = nullptr;
    bool created = false;    // WM_CREATE has reached the procedure
    bool destroyed = false;  // WM_DESTROY has
    bool silenced = false;   // its thread is ending: nothing more reaches the procedure
};
using StateHolder = std::shared_ptr<WindowState>;

HWND ToNative(WindowHandle window) { return reinterpret_cast<HWND>(window); }
WindowHandle ToHandle(HWND window) { return reinterpret_cast<WindowHandle>(window); }

// The messages a procedure sees; the system's default procedure has the rest.
bool ReachesProcedure(UINT message) {
    switch (message) {
        case WM_CREATE:
        case WM_DESTROY:
        case WM_ACTIVATE:
        case WM_CLOSE:
        case WM_QUERYENDSESSION:
        case WM_ENDSESSION:
        case WM_SHOWWINDOW:
        case WM_COMMAND:
        case WM_TIMER:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONUP:
            return true;
        default:
            return message >= WM_USER;
    }
}

thread_local bool t_inForeignMessage = false;

// Marks the calling thread as running a foreign message for one procedure
// call, and restores the outer state however the call ends.
class ForeignScope {
public:
    explicit ForeignScope(bool foreign) : m_outer(t_inForeignMessage) { t_inForeignMessage = foreign; }
    ~ForeignScope() { t_inForeignMessage = m_outer; }
    ForeignScope(const ForeignScope&) = delete;
    ForeignScope& operator=(const ForeignScope&) = delete;

private:
    const bool m_outer;
};

StateHolder* HolderOf(HWND window) { return reinterpret_cast<StateHolder*>(GetWindowLongPtrA(window, GWLP_USERDATA)); }

::LRESULT CALLBACK WindowProcedure(HWND window, UINT message, ::WPARAM wParam, ::LPARAM lParam);

// Whether window is one of this layer's (of any thread of this process).
bool IsOwnWindow(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId() &&
           reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC)) == &WindowProcedure;
}

// Sees every posted message that a loop of the thread retrieves (modal loops
// of the system's dialogs too), so that its origin is known when it is
// dispatched.
::LRESULT CALLBACK OnRetrieve(int code, ::WPARAM removal, ::LPARAM lParam) {
    if (code == HC_ACTION) {
        const MSG& message = *reinterpret_cast<const MSG*>(lParam);
        if (message.hwnd != nullptr && IsOwnWindow(message.hwnd)) {
            MessageOrigin::Retrieved({message.hwnd, message.message, message.wParam, message.lParam},
                                     (removal & PM_REMOVE) != 0);
        }
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
}

// The windows of a thread, and its retrieval hook. When the thread ends its
// windows are destroyed without their procedures hearing of it, as on every
// platform. Kept in a fiber-local slot, whose callback the system runs as
// the thread ends (the run-time library's thread_local objects may be gone
// by the time the thread's windows are).
struct ThreadWindows {
    std::vector<HWND> windows;
    HHOOK hook = nullptr;
};

void WINAPI OnThreadEnd(void* data) {
    auto* const thread = static_cast<ThreadWindows*>(data);
    const std::vector<HWND> windows = thread->windows;
    for (const HWND window : windows) {
        if (StateHolder* holder = HolderOf(window)) {
            (*holder)->silenced = true;
        }
        DestroyWindow(window);
    }
    if (thread->hook != nullptr) {
        UnhookWindowsHookEx(thread->hook);
    }
    delete thread;
}

DWORD ThreadSlot() {
    static const DWORD slot = FlsAlloc(&OnThreadEnd);
    return slot;
}

// The calling thread's record; null when it has made no window.
ThreadWindows* ExistingThreadWindows() {
    return ThreadSlot() == FLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadWindows*>(FlsGetValue(ThreadSlot()));
}

// The calling thread's record with its hook in place, made on first use; null
// when the system refuses either.
ThreadWindows* CurrentThreadWindows() {
    if (ThreadWindows* existing = ExistingThreadWindows()) {
        return existing;
    }
    if (ThreadSlot() == FLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    auto thread = std::make_unique<ThreadWindows>();
    thread->hook = SetWindowsHookExA(WH_GETMESSAGE, &OnRetrieve, nullptr, GetCurrentThreadId());
    if (thread->hook == nullptr) {
        return nullptr;
    }
    if (!FlsSetValue(ThreadSlot(), thread.get())) {
        UnhookWindowsHookEx(thread->hook);
        return nullptr;
    }
    return thread.release();
}

::LRESULT CALLBACK WindowProcedure(HWND window, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        auto* holder = static_cast<StateHolder*>(create->lpCreateParams);
        (*holder)->handle = ToHandle(window);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(holder));
        if (ThreadWindows* thread = ExistingThreadWindows()) {
            thread->windows.push_back(window);
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }
    StateHolder* holder = HolderOf(window);
    if (holder == nullptr) {
        return DefWindowProcA(window, message, wParam, lParam);  // before WM_NCCREATE
    }
    const StateHolder state = *holder;  // lives through the call, whatever the call destroys
    const MessageOrigin::Key key{window, message, wParam, lParam};
    const bool fromAnotherThread = InSendMessageEx(nullptr) != ISMEX_NOSEND;
    if (message == WM_NCDESTROY) {
        // A window whose WM_CREATE was refused gets no WM_DESTROY from some
        // systems: its procedure hears of the end all the same.
        if (state->created && !state->destroyed && !state->silenced) {
            state->destroyed = true;
            const ForeignScope scope(false);
            state->procedure(state->handle, WM_DESTROY, 0, 0);
        }
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        if (ThreadWindows* thread = ExistingThreadWindows()) {
            thread->windows.erase(std::remove(thread->windows.begin(), thread->windows.end(), window),
                                  thread->windows.end());
        }
        MessageOrigin::ForgetWindow(window);
        delete holder;
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (state->silenced || !ReachesProcedure(message)) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message == WM_DESTROY) {
        if (state->destroyed) {
            return 0;
        }
        state->destroyed = true;
    } else if (message == WM_CREATE) {
        state->created = true;
    }
    const ForeignScope scope(MessageOrigin::TakeForeign(key, fromAnotherThread));
    // WM_CREATE's creation data is the system's business: its parameters are
    // 0, as on every platform.
    return message == WM_CREATE ? state->procedure(state->handle, message, 0, 0)
                                : state->procedure(state->handle, message, wParam, lParam);
}

HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&WindowProcedure), &module);
    return module;
}

// Registers the class once for this module; a class of the name that exists
// already is this module's own from an earlier window. The icon comes from the
// program's resources (shared: the system frees it with the program).
bool RegisterClassOnce(const std::string& className, int classIcon) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = ThisModule();
    windowClass.lpszClassName = className.c_str();
    if (classIcon != 0) {
        windowClass.hIcon = static_cast<HICON>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(classIcon),
                                                          IMAGE_ICON, kClassIconSize, kClassIconSize, LR_SHARED));
    }
    return RegisterClassExA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

WindowHandle Window::Create(std::string className, std::string title, WindowProc procedure, int classIcon) {
    if (!procedure) {
        return nullptr;
    }
    if (className.empty()) {
        className = kDefaultClassName;
    }
    if (!RegisterClassOnce(className, classIcon) || CurrentThreadWindows() == nullptr) {
        return nullptr;
    }
    // Owned by the window from WM_NCCREATE on, which frees it at WM_NCDESTROY.
    auto holder = std::make_unique<StateHolder>(std::make_shared<WindowState>(std::move(procedure)));
    StateHolder* const raw = holder.get();
    // Hidden: never shown unless asked.
    const HWND window = CreateWindowExA(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ThisModule(),
                                        raw);
    if ((*raw)->handle != nullptr) {
        (void)holder.release();  // WM_NCCREATE came: the window owns it, and frees it even when creation failed
    }
    return window != nullptr ? ToHandle(window) : nullptr;
}

bool Window::Destroy(WindowHandle window) {
    // The system refuses a window of another thread.
    return window != nullptr && IsOwnWindow(ToNative(window)) && DestroyWindow(ToNative(window)) != FALSE;
}

bool Window::Post(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const HWND target = ToNative(window);
    if (target == nullptr) {
        return false;
    }
    const bool own = IsOwnWindow(target);
    const MessageOrigin::Key key{target, message, wParam, lParam};
    if (own) {
        MessageOrigin::NotePosted(key);
    }
    if (!PostMessageA(target, message, wParam, lParam)) {
        if (own) {
            MessageOrigin::ForgetPosted(key);
        }
        return false;
    }
    return true;
}

LRESULT Window::Send(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const HWND target = ToNative(window);
    if (target == nullptr || !IsOwnWindow(target)) {
        return 0;  // not this process's: nothing is delivered
    }
    if (GetWindowThreadProcessId(target, nullptr) == GetCurrentThreadId()) {
        return SendMessageA(target, message, wParam, lParam);  // a call of this thread
    }
    const MessageOrigin::Key key{target, message, wParam, lParam};
    MessageOrigin::NoteSent(key);
    const LRESULT result = SendMessageA(target, message, wParam, lParam);
    MessageOrigin::ForgetSent(key);  // left only when the procedure never ran
    return result;
}

bool Window::BringToFront(WindowHandle window) {
    const HWND target = ToNative(window);
    if (target == nullptr || !::IsWindow(target)) {
        return false;
    }
    // Asynchronous: a program that does not answer must not hold this one.
    if (!ShowWindowAsync(target, IsIconic(target) ? SW_RESTORE : SW_SHOW)) {
        return ::IsWindow(target) != FALSE;  // it was visible already
    }
    SetForegroundWindow(target);
    return true;
}

WindowHandle Window::Find(std::string_view className, std::string_view title) {
    const std::string wantedClass(className);
    const std::string wantedTitle(title);
    // The system compares both without regard to case; this process's windows
    // come first.
    HWND first = nullptr;
    for (HWND found = nullptr;;) {
        found = FindWindowExA(nullptr, found, OrNull(wantedClass), OrNull(wantedTitle));
        if (found == nullptr) {
            break;
        }
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process == GetCurrentProcessId()) {
            return ToHandle(found);
        }
        if (first == nullptr) {
            first = found;
        }
    }
    return ToHandle(first);
}

LRESULT Window::DefaultProc(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(ToNative(window), message, wParam, lParam);
}

bool Window::IsWindow(WindowHandle window) { return window != nullptr && ::IsWindow(ToNative(window)) != FALSE; }

bool Window::InForeignMessage() { return t_inForeignMessage; }

}  // namespace platform
