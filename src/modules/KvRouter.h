#pragma once

#include <cstdint>
#include <functional>

#include "sdk/tagREQUEST.h"

// Sends length bytes on request->socket: 1 when all went out, 0 on a socket
// error. The server hands in its own sender, which the router may not
// include, so that module answers get the server's trace and failure entries.
using KvAnswerSender = std::function<int(tagREQUEST* request, const char* bytes, std::uint32_t length)>;

// Runs the module that a browser request names and sends its answer on the
// request's socket through send. Called on the connection's client thread
// once isDLL has accepted the request; the caller closes the connection
// afterwards. A standard exception thrown by the module passes to the caller.
void RunDll(tagREQUEST* request, const KvAnswerSender& send);
