#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <vector>

namespace platform {

// Starting other programs.
class Process {
public:
    // Starts program without waiting for it. A name without "/" is taken from
    // the current directory ("kavboot.exe" runs "./kavboot.exe"); the search
    // path is never used. The child's argument vector is the name as given,
    // then arguments. False when the program cannot be started (missing, not
    // executable, no resources).
    //
    // The child is reaped by a detached thread that waits for that child
    // alone, so it never lingers as a zombie and no other child's status
    // (nor SIGCHLD handling) is touched.
    [[nodiscard]] static bool SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments = {});
};

}  // namespace platform
