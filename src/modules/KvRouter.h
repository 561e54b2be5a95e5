#pragma once

#include "sdk/tagREQUEST.h"

// Runs the module that a browser request names and sends its answer on the
// request's socket. Called on the connection's client thread once isDLL has
// accepted the request; the caller closes the connection afterwards. A
// standard exception thrown by the module passes to the caller.
void RunDll(tagREQUEST* request);
