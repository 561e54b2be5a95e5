#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace platform {

// Folder that holds the process-wide named objects of one user (named
// mutexes, registered messages, window endpoints). KV_RUNTIME_DIR redirects
// it, so that agents run side by side by tests never meet; otherwise
// $XDG_RUNTIME_DIR/kvserver, or /tmp/kvserver-<uid>. Created with mode 0700
// when missing. Empty when it cannot be made. Linux only: on Windows the
// system keeps its named objects, and the Windows build has no such folder.
[[nodiscard]] std::string RuntimeDirectory();

}  // namespace platform
