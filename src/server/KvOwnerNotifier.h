#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/WindowMessages.h"

namespace kv {

// Owner notification codes (wParam of the notification message).
inline constexpr uint32_t kNotifyClosed = 0x401;    // lParam: KvConnectionStats*
inline constexpr uint32_t kNotifySending = 0x402;   // lParam: path relative to the web root
inline constexpr uint32_t kNotifyNotFound = 0x403;  // lParam: full path
inline constexpr uint32_t kNotifyText = 0x404;      // lParam: a text line

// What the closed-connection notification carries.
struct KvConnectionStats {
    uint32_t milliseconds;
    uint32_t bytesReceived;
    uint32_t bytesSent;
};

// The window the server tells what it does, with the message number it
// asked for. Each notification is sent, so a client thread waits until the
// owner's thread has taken it.
class KvOwnerNotifier {
public:
    // No window, or message number 0: no notifications.
    void SetOwner(platform::WindowHandle owner, uint32_t message);
    [[nodiscard]] platform::WindowHandle Owner() const;

    // False when the owner asked for no notifications: their texts need not
    // be made.
    [[nodiscard]] bool Notifying() const { return m_notifying.load(std::memory_order_relaxed); }

    void Notify(uint32_t code, const void* data) const;
    // A text line (code 0x404), cut to 255 bytes.
    void NotifyText(const char* text) const;
    void NotifySocketError(const char* text, int error) const;

private:
    mutable std::mutex m_lock;  // guards the owner and its message number
    platform::WindowHandle m_owner = nullptr;
    uint32_t m_message = 0;
    std::atomic<bool> m_notifying{false};
};

}  // namespace kv
