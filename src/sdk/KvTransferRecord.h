#pragma once

#include <cstdint>

// Where a field lies in a record: its offset from the record's first byte and
// its size, both in bytes.
struct KvRecordField {
    int32_t offset;
    int32_t size;
};

// The layout of one record of "kvxfer.dat", the transfer file that the agent
// and the transfer module share. Take request->dataLock around any work on
// the file.
//
// The file: a 24-byte header of six 32-bit integers (tag 2002, version 1,
// record size 2364, number of slots, -1, the last deleted slot or -1), then
// the slots; slot n starts at byte 24 + n x 2364. Integers are signed and
// little-endian; texts are zero-terminated within their field. A new record
// has number -1, deleted flag 0, next deleted -1, 1 in kField2344, kField2348
// and kResumable, and 0 in every other byte.
//
// Fields named kFieldN belong to the transfer module; the agent keeps them as
// it finds them.
struct KvTransferRecord {
    static constexpr int32_t kSize = 2364;

    // The record header of every record file.
    static constexpr KvRecordField kRecordNumber{0, 4};  // the slot, or -1 before the record is stored
    static constexpr KvRecordField kDeleted{4, 1};       // 1 once deleted
    static constexpr KvRecordField kReserved5{5, 3};
    static constexpr KvRecordField kNextDeleted{8, 4};  // the slot deleted before this one, or -1

    static constexpr KvRecordField kFilePath{12, 256};  // the transferred file
    static constexpr KvRecordField kXferUID{268, 64};   // the transfer's identifier
    static constexpr KvRecordField kField332{332, 255};
    static constexpr KvRecordField kField587{587, 12};
    static constexpr KvRecordField kField599{599, 64};
    static constexpr KvRecordField kField663{663, 5};
    static constexpr KvRecordField kDirection{668, 16};  // "Send" for an upload
    static constexpr KvRecordField kField684{684, 32};
    static constexpr KvRecordField kField716{716, 16};
    static constexpr KvRecordField kField732{732, 16};
    static constexpr KvRecordField kField748{748, 33};
    static constexpr KvRecordField kField781{781, 64};
    static constexpr KvRecordField kField845{845, 12};
    static constexpr KvRecordField kField857{857, 20};
    static constexpr KvRecordField kField877{877, 12};
    static constexpr KvRecordField kField889{889, 12};
    static constexpr KvRecordField kField901{901, 16};
    static constexpr KvRecordField kField917{917, 8};
    static constexpr KvRecordField kCompleted{925, 6};  // "true" once finished (at most 5 characters)
    static constexpr KvRecordField kField931{931, 5};
    static constexpr KvRecordField kField936{936, 32};
    static constexpr KvRecordField kField968{968, 64};
    static constexpr KvRecordField kField1032{1032, 64};
    static constexpr KvRecordField kField1096{1096, 64};
    static constexpr KvRecordField kField1160{1160, 64};
    static constexpr KvRecordField kField1224{1224, 16};
    static constexpr KvRecordField kField1240{1240, 16};
    static constexpr KvRecordField kField1256{1256, 16};
    static constexpr KvRecordField kField1272{1272, 32};
    static constexpr KvRecordField kField1304{1304, 255};
    static constexpr KvRecordField kField1559{1559, 128};
    static constexpr KvRecordField kField1687{1687, 256};
    static constexpr KvRecordField kField1943{1943, 256};
    static constexpr KvRecordField kField2199{2199, 128};
    static constexpr KvRecordField kReserved2327{2327, 1};
    static constexpr KvRecordField kTimeStamp{2328, 4};  // seconds since 1970
    static constexpr KvRecordField kField2332{2332, 4};
    static constexpr KvRecordField kField2336{2336, 4};
    static constexpr KvRecordField kField2340{2340, 4};
    static constexpr KvRecordField kField2344{2344, 4};  // 1 in a new record
    static constexpr KvRecordField kField2348{2348, 1};  // 1 in a new record
    static constexpr KvRecordField kResumable{2349, 1};  // 1 when the transfer can resume
    static constexpr KvRecordField kReserved2350{2350, 2};
    static constexpr KvRecordField kState{2352, 4};  // see the states below
    static constexpr KvRecordField kField2356{2356, 4};
    static constexpr KvRecordField kField2360{2360, 4};

    // States the agent acts on: at start-up 0 and 4 (interrupted) become 2
    // (resume) or, for an upload or a transfer that cannot resume, 3 (not
    // resumed) with kCompleted "true". The agent resumes records in state 2
    // that are resumable and not deleted.
    static constexpr int32_t kStateStarted = 0;
    static constexpr int32_t kStateToResume = 2;
    static constexpr int32_t kStateAbandoned = 3;
    static constexpr int32_t kStateInterrupted = 4;

    // Every field in order, covering the record without gap or overlap.
    static constexpr KvRecordField kFields[] = {
        kRecordNumber, kDeleted,   kReserved5, kNextDeleted, kFilePath,  kXferUID,   kField332,     kField587,
        kField599,     kField663,  kDirection, kField684,    kField716,  kField732,  kField748,     kField781,
        kField845,     kField857,  kField877,  kField889,    kField901,  kField917,  kCompleted,    kField931,
        kField936,     kField968,  kField1032, kField1096,   kField1160, kField1224, kField1240,    kField1256,
        kField1272,    kField1304, kField1559, kField1687,   kField1943, kField2199, kReserved2327, kTimeStamp,
        kField2332,    kField2336, kField2340, kField2344,   kField2348, kResumable, kReserved2350, kState,
        kField2356,    kField2360};

    // True when the fields follow each other from byte 0 to kSize.
    static constexpr bool FieldsTileTheRecord() {
        int32_t next = 0;
        for (const KvRecordField& field : kFields) {
            if (field.offset != next || field.size <= 0) {
                return false;
            }
            next = field.offset + field.size;
        }
        return next == kSize;
    }
};

static_assert(KvTransferRecord::FieldsTileTheRecord(), "the transfer record's fields must tile its 2364 bytes");
static_assert(KvTransferRecord::kFilePath.offset == 12 && KvTransferRecord::kXferUID.offset == 268);
static_assert(KvTransferRecord::kDirection.offset == 668 && KvTransferRecord::kCompleted.offset == 925);
static_assert(KvTransferRecord::kTimeStamp.offset == 2328 && KvTransferRecord::kResumable.offset == 2349);
static_assert(KvTransferRecord::kState.offset == 2352 && KvTransferRecord::kSize == 2364);
