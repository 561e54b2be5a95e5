#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace kv {

// Makes sure the current directory holds kav.ini: if it does not, the
// folder of the running KvServer executable becomes the current directory.
// False when neither works.
bool KvCheckWorkingDirectory();

}  // namespace kv
