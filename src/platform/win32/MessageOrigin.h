#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <optional>

#include "platform/WindowMessages.h"

namespace platform {

// Where the messages of this process's windows come from, so that a procedure
// knows whether lParam may be a pointer (Window::InForeignMessage). The system
// does not say who posted a message, nor which process sent one, so Post and
// Send note what they deliver to this process's windows, and the receiving
// side takes the note: a posted message when it is retrieved from the queue
// (by any loop, modal ones too), a message sent from another thread when its
// procedure runs. What comes without a note is foreign. Messages that the
// thread's own calls make (a Send on the owning thread, the system's messages
// within a call) are never foreign.
class MessageOrigin {
public:
    MessageOrigin() = delete;

    struct Key {
        void* window;
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    // Post: noted before the message is queued, forgotten again when the
    // queueing fails.
    static void NotePosted(const Key& key);
    static void ForgetPosted(const Key& key);

    // Send from another thread: noted before, forgotten after the send (a note
    // left means the procedure never ran).
    static void NoteSent(const Key& key);
    static void ForgetSent(const Key& key);

    // A posted message of this thread's window retrieved from the queue:
    // taken out of the queue (removed) or only looked at. Keeps its origin for
    // the procedure call that dispatches it.
    static void Retrieved(const Key& key, bool removed);

    // The origin of the message just retrieved, when key is that message.
    [[nodiscard]] static std::optional<bool> RetrievedForeign(const Key& key);

    // For the procedure call of key: whether the message is foreign. sentByAnotherThread:
    // the system says another thread sent it.
    [[nodiscard]] static bool TakeForeign(const Key& key, bool sentByAnotherThread);

    // Drops every note for a window that is gone.
    static void ForgetWindow(void* window);
};

}  // namespace platform
