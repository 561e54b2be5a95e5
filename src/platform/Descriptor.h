#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>

namespace platform {

// Files held as the C run-time's descriptors (ints), for classes whose
// layout keeps one: made, written and closed the same way on every
// platform. Descriptors are not inherited by child processes.
namespace descriptor {

// Makes the file at path, or cuts an existing one to length 0, for writing;
// -1 when it cannot.
[[nodiscard]] int CreateTruncated(const char* path);
// All of length bytes; false when the file refuses the rest.
bool WriteAll(int fd, const char* bytes, std::size_t length);
void Close(int fd);

}  // namespace descriptor
}  // namespace platform
