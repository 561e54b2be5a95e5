// The layout module authors see and the one the agent reads must not drift
// apart: each field the agent uses is checked here, at every build.
#include "sdk/KvTransferRecord.h"

#include "datafile/KvDataFile.h"
#include "datafile/KvTransfer.h"

namespace {

// Compares a published field with the agent's field by offset and size. The published int32_t
// values are cast to std::size_t before the comparison.
constexpr bool Same(KvRecordField published, kv::KvTransfer::Field used) {
    return static_cast<std::size_t>(published.offset) == used.offset &&
           static_cast<std::size_t>(published.size) == used.size;
}

}  // namespace

static_assert(KvTransferRecord::kSize == kv::KvTransfer::kSize);
// The file path must begin right after the record header that the data file writes. So bytes 0 to
// 11 here (number, deleted flag, reserved bytes, next deleted) match what the agent reads.
static_assert(KvTransferRecord::kFilePath.offset == kv::KvDataFile::kRecordHeaderSize);
static_assert(Same(KvTransferRecord::kFilePath, kv::KvTransfer::kFilePath));
static_assert(Same(KvTransferRecord::kXferUID, kv::KvTransfer::kXferUID));
static_assert(Same(KvTransferRecord::kDirection, kv::KvTransfer::kDirection));
static_assert(Same(KvTransferRecord::kCompleted, kv::KvTransfer::kCompleted));
static_assert(Same(KvTransferRecord::kTimeStamp, kv::KvTransfer::kTimeStamp));
// The two fields have different names on each side but hold the agent's new-record count and flag,
// so their position and size must agree.
static_assert(Same(KvTransferRecord::kField2344, kv::KvTransfer::kNewRecordCount));
static_assert(Same(KvTransferRecord::kField2348, kv::KvTransfer::kNewRecordFlag));
static_assert(Same(KvTransferRecord::kResumable, kv::KvTransfer::kResumable));
static_assert(Same(KvTransferRecord::kState, kv::KvTransfer::kState));
// Both sides read and write these numbers in kState, so the values must be equal as well.
static_assert(KvTransferRecord::kStateStarted == kv::KvTransfer::kStateStarted &&
              KvTransferRecord::kStateToResume == kv::KvTransfer::kStateToResume &&
              KvTransferRecord::kStateAbandoned == kv::KvTransfer::kStateAbandoned &&
              KvTransferRecord::kStateInterrupted == kv::KvTransfer::kStateInterrupted);
