#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>

#include "sdk/tagREQUEST.h"

namespace kv {

class KvOwnerNotifier;

// Size of a connection's receive buffer; one more byte holds a terminator.
inline constexpr std::size_t kReceiveBufferSize = 8192;

// Receives once into buffer, which holds size bytes and one more for the
// terminator written after what arrived. True unless the receive failed; a
// peer that closed at once gives true with an empty buffer.
bool ReceiveRequest(tagREQUEST* request, char* buffer, std::size_t size);

// Parses the request line in buffer (changed in place; the query points into
// it). 0, or the status index to answer with: 7 "400 Bad Request" (no target,
// an absolute target without a path, "..", or a target that does not fit the
// record) or 12 "501 Not Implemented" (not a GET).
int ParseRequestText(tagREQUEST* request, char* buffer, const std::string& webRoot);

// True when the received text ends with the empty line that ends a request's
// headers: a GET has nothing after it, so nothing is left unread.
[[nodiscard]] bool EndsWithEmptyLine(const char* text, std::size_t length);

// Ends the connection and reports its statistics to the owner. With unread
// set, what the browser sent beyond the one receive (a request longer than
// the receive buffer) is read and dropped first: closing a socket with
// unread bytes resets the connection instead of ending it, and the browser
// may then lose the answer.
void CloseClient(const KvOwnerNotifier& owner, tagREQUEST* request, bool unread = true);

// format with its one "%s" replaced by argument, as a new text.
[[nodiscard]] std::string FormatNewText(const char* format, const char* argument);

}  // namespace kv
