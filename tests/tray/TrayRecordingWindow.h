#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Window.h"

namespace kvtest {

// A window on the test's thread that keeps every message but WM_CREATE.
class RecordingWindow {
public:
    struct Received {
        uint32_t message;
        platform::WPARAM wParam;
    };

    RecordingWindow(const std::string& className, const std::string& title) {
        m_window = platform::Window::Create(
            className, title,
            [this](platform::WindowHandle, uint32_t message, platform::WPARAM wParam, platform::LPARAM) {
                if (message != platform::WM_CREATE) {
                    m_received.push_back({message, wParam});
                }
                return platform::LRESULT{0};
            });
    }
    ~RecordingWindow() { platform::Window::Destroy(m_window); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    [[nodiscard]] platform::WindowHandle Handle() const { return m_window; }

    // Runs what was posted to the thread's windows so far; what this one got.
    const std::vector<Received>& Drain() {
        platform::Message message;
        while (platform::MessageQueue::Peek(message)) {
            platform::MessageQueue::Dispatch(message);
        }
        return m_received;
    }

private:
    platform::WindowHandle m_window = nullptr;
    std::vector<Received> m_received;
};

}  // namespace kvtest
