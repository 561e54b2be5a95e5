#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

#include "platform/KvCoreExport.h"
#include "platform/WindowMessages.h"

namespace platform {

// Windows: a class name, a title and a procedure, owned by the thread that
// created them, whose message queue (MessageQueue.h) receives what is posted
// to them. On Windows they are the system's windows, hidden top-level windows
// that other programs find with FindWindow; on Linux a window with a class
// name is published in the user's runtime folder (see RuntimeDir.h), so that
// other processes can find it and post to it.
//
// A procedure sees WM_CREATE, WM_DESTROY (once, also when it refused
// WM_CREATE), the other messages WindowMessages.h names, and every message
// from WM_USER up (registered messages among them). What else the system
// sends a window is handled as the system's default procedure handles it.
// A procedure must not throw: on Windows the system's dispatch lies between
// it and any handler.
class Window {
public:
    Window() = delete;

    // Makes a window on the calling thread and sends it WM_CREATE (wParam and
    // lParam 0). Null when
    // the procedure is empty, when the window cannot be made (Linux: cannot
    // be published), or when WM_CREATE returns -1 (the window is then
    // destroyed again). classIcon: on Windows, the program's icon resource
    // that the class shows (16 x 16), set by the class's first window; 0 for
    // none. Linux windows have no icon.
    [[nodiscard]] static WindowHandle Create(std::string className, std::string title, WindowProc procedure,
                                             int classIcon = 0);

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
    // the front. On Linux only its own program can raise its toplevel on the
    // desktop, so it is told rather than moved: WM_SHOWWINDOW (wParam 1), then
    // WM_ACTIVATE (WA_ACTIVE). On Windows it is shown (restored when
    // minimised) and made the foreground window. False when the window cannot
    // be reached.
    static bool BringToFront(WindowHandle window);

    // A window whose class and title match, both compared without regard to
    // ASCII case; an empty class or title matches any. Windows of this process
    // come first, then live windows of other processes of the same user
    // (Windows: of the same desktop).
    [[nodiscard]] static WindowHandle Find(std::string_view className, std::string_view title);

    // What a procedure does with the messages it leaves alone (on Windows the
    // system's default procedure): WM_CLOSE destroys the window,
    // WM_QUERYENDSESSION agrees (1), the messages of WindowMessages.h and
    // from WM_USER up give 0.
    static LRESULT DefaultProc(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam);

    // True while the handle names a live window, here or in another process.
    [[nodiscard]] static bool IsWindow(WindowHandle window);

    // True inside a procedure running a message that another process posted
    // or sent, whose lParam is then a number and must not be taken for a
    // pointer. On Windows, a posted message is this process's own when Post
    // queued it, a message sent from another thread when Send sent it; what
    // else is posted, or sent from another thread, counts as foreign.
    [[nodiscard]] static bool InForeignMessage();
};

}  // namespace platform
