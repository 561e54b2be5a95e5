/*
 * Checks at compile time that tagREQUEST stays standard-layout and trivially copyable with fixed
 * member sizes. At run time it checks that its fields come in the declared order and that the
 * three text buffers lie back to back. Pointer-sized members are measured against sizeof(void*),
 * so the same assertions hold whatever the native pointer width.
 */
#include "sdk/tagREQUEST.h"

#include <cstddef>
#include <type_traits>

#include <gtest/gtest.h>

// The 32-bit offsets are pinned at build time (RequestLayout32.cc); here the
// native build keeps the same order and buffer sizes.
static_assert(std::is_standard_layout_v<tagREQUEST>);
static_assert(std::is_trivially_copyable_v<tagREQUEST>);
static_assert(sizeof(tagREQUEST::environment) == 4096);
static_assert(sizeof(tagREQUEST::path) == 260);
static_assert(sizeof(tagREQUEST::resource) == 260);
static_assert(sizeof(tagREQUEST::peerAddress) == 16);
static_assert(sizeof(tagREQUEST::socket) == 4);
static_assert(sizeof(tagREQUEST::method) == 4);
static_assert(sizeof(tagREQUEST::stopEvent) == sizeof(void*));
static_assert(sizeof(tagREQUEST::fileHandle) == sizeof(void*));
static_assert(sizeof(tagREQUEST::dataLock) == sizeof(void*));

namespace {

TEST(RequestRecordTest, FieldsFollowEachOtherInTheGivenOrder) {
    // Listing the offsets in declaration order lets one loop catch any reordering, because each
    // offset must exceed the one listed before it.
    const std::size_t offsets[] = {
        offsetof(tagREQUEST, stopEvent),   offsetof(tagREQUEST, socket),        offsetof(tagREQUEST, method),
        offsetof(tagREQUEST, acceptTicks), offsetof(tagREQUEST, bytesReceived), offsetof(tagREQUEST, bytesSent),
        offsetof(tagREQUEST, fileHandle),  offsetof(tagREQUEST, query),         offsetof(tagREQUEST, environment),
        offsetof(tagREQUEST, path),        offsetof(tagREQUEST, resource),      offsetof(tagREQUEST, device),
        offsetof(tagREQUEST, uploadFile),  offsetof(tagREQUEST, peerAddress),   offsetof(tagREQUEST, ownerWindow),
        offsetof(tagREQUEST, dataLock),
    };
    // Starts at 1 so each entry is compared with its predecessor; the streamed index names the
    // first field found out of place.
    for (std::size_t i = 1; i < std::size(offsets); ++i) {
        EXPECT_GT(offsets[i], offsets[i - 1]) << "field " << i;
    }
    // The text buffers are contiguous, with no padding between them.
    EXPECT_EQ(offsetof(tagREQUEST, path) - offsetof(tagREQUEST, environment), 4096u);
    // A gap equal to the buffer's own size, 260 here, proves no padding was inserted after it.
    EXPECT_EQ(offsetof(tagREQUEST, resource) - offsetof(tagREQUEST, path), 260u);
    EXPECT_EQ(offsetof(tagREQUEST, device) - offsetof(tagREQUEST, resource), 260u);
}

}  // namespace
