#include "platform/TickCount.h"

#include "platform/win32/Win32.h"

namespace platform {

// The system's own count: it moves in steps of the timer interrupt (about
// 16 ms), which the agent's time-outs allow for.
uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount()); }

}  // namespace platform
