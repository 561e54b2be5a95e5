// Compiled only for a 32-bit target: pins the request record to the layout
// that separately built modules expect.
#include <cstddef>
#include <type_traits>

#include "sdk/tagREQUEST.h"

// Any other pointer size fails the build here.
static_assert(sizeof(void*) == 4, "this check is meant for a 32-bit build");
static_assert(std::is_standard_layout_v<tagREQUEST>);

static_assert(offsetof(tagREQUEST, stopEvent) == 0);
// Each handle, pointer and 32-bit field takes four bytes on this target, so the first eight fields
// sit at steps of four.
static_assert(offsetof(tagREQUEST, socket) == 4);
static_assert(offsetof(tagREQUEST, method) == 8);
static_assert(offsetof(tagREQUEST, acceptTicks) == 12);
static_assert(offsetof(tagREQUEST, bytesReceived) == 16);
static_assert(offsetof(tagREQUEST, bytesSent) == 20);
static_assert(offsetof(tagREQUEST, fileHandle) == 24);
static_assert(offsetof(tagREQUEST, query) == 28);
static_assert(offsetof(tagREQUEST, environment) == 32);
// environment starts at 32 and takes 4096 bytes: 32 + 4096 = 4128.
static_assert(offsetof(tagREQUEST, path) == 4128);
static_assert(offsetof(tagREQUEST, resource) == 4388);
// 4388 + 260 = 4648, already a multiple of four, so no padding precedes device.
static_assert(offsetof(tagREQUEST, device) == 4648);
static_assert(offsetof(tagREQUEST, uploadFile) == 4652);
static_assert(offsetof(tagREQUEST, peerAddress) == 4656);
static_assert(offsetof(tagREQUEST, ownerWindow) == 4672);
static_assert(offsetof(tagREQUEST, dataLock) == 4676);
// dataLock at 4676 plus four bytes ends at 4680, with no tail padding.
static_assert(sizeof(tagREQUEST) == 4680);
