#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <span>
#include <string>

#include "device/KvDataLock.h"
#include "platform/File.h"

namespace kv {

// A file of fixed-size records that the agent shares with extension modules.
//
// Layout, every integer 32-bit signed little-endian:
//   header (24 bytes): tag 2002, version 1, record size, nMaxRows (slots in
//     the file), nFirstDel (-1, never changed), nLastDel (head of the free
//     list, -1 when empty);
//   slot n at 24 + n x record size. Each record starts with a 12-byte record
//     header: its number (-1 until stored), a deleted flag byte, three
//     reserved bytes, and the number of the record deleted before it.
// Deleted slots form a stack: the last deleted is reused first. The file
// never shrinks.
//
// Every operation runs whole under the data lock handed in, which modules
// take around their own record-file work, and first reads the header from
// the file, so records another holder of the lock added are never
// overwritten from a stale copy. A record reaches the disk (fdatasync) before
// the header that points to it, and a slot leaves the free list on disk
// before a record is written into it: a crash between the two leaves at
// worst an unused slot, never a free list that reaches a live or half-written
// record.
//
// A writer that counts a new record in the header before writing it (the
// order of modules built against other SDKs) leaves the file one record short
// for a moment, and for good when it crashes between the two steps. Such a
// missing or cut-short last record is not damage: it is reported once at
// level 1 and taken for a free slot outside the free list. Readers see only
// the records the file holds (ReadRowsHeld), and the next Allocate hands the
// missing slot out first, which makes the file whole again. The header is
// left as it stands.
//
// A damaged file (negative counts, another record size, a free list that
// leaves the records the file holds, reaches a record in use or loops, a file
// short by more than its last record) is reported at level 1 and left as it
// is: Open and the operations refuse it with -1 instead of reading or writing
// out of bounds.
//
// Results: 0 or a slot number for success, -1 for failure (logged).
class KvDataFile {
public:
    static constexpr int32_t kTag = 2002;
    static constexpr int32_t kVersion = 1;
    static constexpr int32_t kHeaderSize = 24;
    static constexpr int32_t kRecordHeaderSize = 12;

    struct Header {
        int32_t nTag = 0;
        int32_t nVersion = 0;
        int32_t nRecordSize = 0;
        int32_t nMaxRows = 0;
        int32_t nFirstDel = -1;
        int32_t nLastDel = -1;
    };

    // The first 12 bytes of a record. The reserved bytes are not part of it:
    // writing a record header leaves them as they are in the buffer.
    struct RecordHeader {
        int32_t nRecNo = -1;
        bool bDeleted = false;
        int32_t nNextDel = -1;
    };

    // record must hold at least kRecordHeaderSize bytes.
    [[nodiscard]] static RecordHeader ReadRecordHeader(std::span<const uint8_t> record);
    static void WriteRecordHeader(std::span<uint8_t> record, const RecordHeader& header);

    // lock must outlive the file; several files may share one.
    explicit KvDataFile(KvDataLock& lock);
    ~KvDataFile();
    KvDataFile(const KvDataFile&) = delete;
    KvDataFile& operator=(const KvDataFile&) = delete;

    // Opens (closing first when open) or creates the file. A missing or empty
    // file, or one whose first four bytes are not the tag, gets the header of
    // an empty file. -1, with the file closed, when it cannot be opened, is
    // damaged or holds records of another size (GetHeader then shows the
    // header as read).
    int Open(const std::string& path, int32_t recordSize);
    int Close();
    // Writes the header as held in memory.
    int WriteHeader();
    // Writes a record of exactly the record size at its number; a record
    // numbered -1 is stored through Allocate. Refused for a number outside
    // the file and for a record whose deleted flag differs from its slot's
    // (a stale copy of a deleted record would otherwise put a live record on
    // the free list). A deleted record keeps its slot's link in the free list.
    int Write(std::span<uint8_t> record);
    // Marks the record deleted, links it at the head of the free list and
    // writes it and the header. Its other bytes stay in the slot. A record
    // already deleted in the file is left alone (0), so no slot enters the
    // free list twice.
    int Delete(std::span<uint8_t> record);
    // Gives the record a slot (the head of the free list, else a new one at
    // the end), stores the number into it and writes it there, marked in use.
    // The slot number, or -1.
    int32_t Allocate(std::span<uint8_t> record);
    // Fills buffer from the first slot on; it may not ask for more than the
    // records the file holds (ReadRowsHeld).
    int ReadRecords(std::span<uint8_t> buffer);
    // Logs the header at level 4.
    void DumpHeader() const;

    [[nodiscard]] bool IsOpen() const;
    [[nodiscard]] Header GetHeader() const;
    // The records the file now holds: nMaxRows, less a missing or cut-short
    // last record; -1 when it is closed or damaged.
    [[nodiscard]] int32_t ReadRowsHeld();
    [[nodiscard]] std::string GetPath() const;

private:
    void CloseLocked();
    // Reads the header from the file into m_header; false (reported) when
    // the file is closed, unreadable or damaged.
    bool LoadHeader(const char* operation);
    // What is wrong with a header read from a file of fileSize bytes, or
    // empty when it is sound. The free list is not walked here.
    [[nodiscard]] std::string HeaderProblem(const Header& header, int64_t fileSize) const;
    // Walks the whole free list of header over the first rowsHeld slots;
    // empty when it is sound.
    [[nodiscard]] std::string FreeListProblem(const Header& header, int32_t rowsHeld) const;
    // Takes header and the rows a file of fileSize bytes holds as the file's
    // state, reporting a missing last record once.
    void AcceptHeader(const Header& header, int64_t fileSize);
    bool ReadSlotHeader(int32_t slot, RecordHeader& header) const;
    bool StoreRecord(int32_t slot, std::span<const uint8_t> record);
    // Writes header and makes it m_header.
    bool StoreHeader(const Header& header);
    bool CheckRecordSize(std::span<const uint8_t> record, const char* operation) const;
    [[nodiscard]] int64_t SlotOffset(int32_t slot) const;
    void ReportDamage(const std::string& problem) const;
    void ReportError(const std::string& what) const;

    KvDataLock& m_lock;
    std::string m_szPath;
    platform::File m_file;
    Header m_header;
    int32_t m_nRowsHeld = 0;    // nMaxRows, less a missing last record
    int32_t m_nRecordSize = 0;  // what Open was given
    // The missing last record last reported, so that it is reported once.
    int32_t m_nMissingReported = -1;
};

}  // namespace kv
