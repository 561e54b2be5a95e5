#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string>

#include "platform/WindowMessages.h"

namespace platform {

// A dialog resource of the program run modally: the calling thread runs the
// dialog's loop (which dispatches its other windows' messages too) until the
// dialog ends. The owner may belong to another thread. Windows only.
class ResourceDialog {
public:
    ResourceDialog() = delete;

    // What ended the dialog.
    enum class Outcome {
        kClosed,      // the close command came (its button, Enter)
        kTimedOut,    // its timer ran out
        kEnded,       // it was ended otherwise (its owner was destroyed, ...)
        kNotCreated,  // the resource is missing or the system refused it
    };

    // Shows the dialog with text in the control textControl (line breaks as
    // CR LF); the command closeCommand (its OK button) ends it.
    static Outcome RunWithText(int resource, WindowHandle owner, int textControl, const std::string& text,
                               int closeCommand);

    // Shows the dialog until closeCommand arrives or timeoutMs have passed
    // (a timer of the dialog's, identifier timerId).
    static Outcome RunTimed(int resource, WindowHandle owner, int closeCommand, uintptr_t timerId, uint32_t timeoutMs);
};

}  // namespace platform
