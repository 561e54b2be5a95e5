/*
 * Wraps the calling thread's message queue. Get and Peek turn each retrieved MSG into a Message
 * marked foreign unless MessageOrigin recorded this exact key. Dispatch rebuilds the MSG for the
 * window procedure, and PostQuit queues a quit.
 */
#include "platform/MessageQueue.h"

#include "platform/win32/MessageOrigin.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

Message FromNative(const MSG& native) {
    Message message{reinterpret_cast<WindowHandle>(native.hwnd), native.message, native.wParam, native.lParam, false};
    // A message without a window stays not foreign; a windowed one with no recorded retrieval for
    // its key counts as foreign.
    if (native.hwnd != nullptr) {
        // The retrieval hook has just noted where it came from.
        message.foreign =
            MessageOrigin::RetrievedForeign({native.hwnd, native.message, native.wParam, native.lParam}).value_or(true);
    }
    return message;
}

}  // namespace

bool MessageQueue::Get(Message& message) {
    MSG native{};
    const BOOL result = GetMessageA(&native, nullptr, 0, 0);
    if (result == -1) {
        // Only a bad argument fails, and none is passed: ends the loop like a quit.
        message = Message{nullptr, WM_QUIT, 0, 0, false};
        return false;
    }
    message = FromNative(native);
    // GetMessage returns zero for WM_QUIT, so false ends the loop while message still holds the
    // quit.
    return result != 0;
}

bool MessageQueue::Peek(Message& message, bool remove) {
    MSG native{};
    if (!PeekMessageA(&native, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) {
        return false;
    }
    message = FromNative(native);
    return true;
}

LRESULT MessageQueue::Dispatch(const Message& message) {
    // Fields that Message does not carry, such as time and point, stay zero in the rebuilt MSG.
    MSG native{};
    native.hwnd = reinterpret_cast<HWND>(message.window);
    native.message = message.message;
    native.wParam = message.wParam;
    native.lParam = message.lParam;
    return DispatchMessageA(&native);
}

void MessageQueue::PostQuit(int exitCode) { PostQuitMessage(exitCode); }

}  // namespace platform
