#pragma once

#include "kvsdk.h"

namespace kvtest {

// Waits for one byte from the browser's connection and takes it, in the way
// of the system (ConnectionByte.cc, win32/ConnectionByte.cc): a module has
// the system's socket calls, not the agent's.
void ReadOneByte(SOCKET socket);

}  // namespace kvtest
