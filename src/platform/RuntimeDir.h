#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace platform {

// Folder that holds what one user's agents share: on Linux the
// process-wide named objects (named mutexes, registered messages, window
// endpoints), on Windows, whose system keeps those, only the user-wide lock
// file. KV_RUNTIME_DIR redirects it, so that agents run side by side by tests
// never meet; otherwise $XDG_RUNTIME_DIR/kvserver, or /tmp/kvserver-<uid>
// (made with mode 0700), on Windows %LOCALAPPDATA%\KvServer. Empty when it
// cannot be made.
[[nodiscard]] std::string RuntimeDirectory();

// Makes folder this process's runtime folder from now on (as KV_RUNTIME_DIR
// does, for the programs it starts too); false when it cannot.
bool UseRuntimeDirectory(const std::string& folder);

}  // namespace platform
