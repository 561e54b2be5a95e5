#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ReadyPipe.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "support/TempDir.h"

namespace kvtest {

// Exit status of RunRecordingWindow when its window was closed and destroyed.
inline constexpr int kRecordingWindowClosed = 3;

// One line of a recording: message number (hex), wParam, lParam, origin.
inline std::string RecordLine(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam, bool foreign) {
    char line[96];
    std::snprintf(line, sizeof(line), "%x %llu %lld %s\n", message, static_cast<unsigned long long>(wParam),
                  static_cast<long long>(lParam), foreign ? "foreign" : "local");
    return line;
}

// Body of a forked child that stands in for the agent's main window: it
// creates the window, lets setup attach what it needs (a null result fails),
// tells the parent through ready, records every message but WM_CREATE, and
// like the agent answers command 40001 by closing itself. When the window is
// destroyed the loop ends; the recording goes to record and the child ends
// with kRecordingWindowClosed.
inline int RunRecordingWindow(const std::string& className, const std::string& title,
                              const std::filesystem::path& record, ReadyPipe& ready,
                              const std::function<std::shared_ptr<void>(platform::WindowHandle)>& setup = {}) {
    using namespace platform;
    std::string recording;
    const WindowHandle window =
        Window::Create(className, title, [&](WindowHandle self, uint32_t message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_CREATE) {
                return LRESULT{0};
            }
            recording += RecordLine(message, wParam, lParam, Window::InForeignMessage());
            if (message == WM_COMMAND && LowWord(wParam) == 40001) {
                (void)Window::Post(self, WM_CLOSE, 0, 0);
            }
            if (message == WM_DESTROY) {
                MessageQueue::PostQuit(kRecordingWindowClosed);
            }
            return Window::DefaultProc(self, message, wParam, lParam);
        });
    if (window == nullptr) {
        return 90;
    }
    std::shared_ptr<void> attached;
    if (setup && !(attached = setup(window))) {
        return 91;
    }
    ready.Notify();
    Message message;
    while (MessageQueue::Get(message)) {
        MessageQueue::Dispatch(message);
    }
    WriteFile(record, recording);
    return static_cast<int>(static_cast<LPARAM>(message.wParam));
}

}  // namespace kvtest
