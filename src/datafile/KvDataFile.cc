/*
 * Keeps fixed-size records in one file, after a header of six little-endian 32-bit fields. Each
 * record begins with its slot number, a deleted byte and the next deleted slot. Deleted slots form
 * a stack headed by nLastDel: Delete pushes onto it, and Allocate pops from it or, when it is
 * empty, appends a slot and raises nMaxRows. Every public call takes m_lock, and most reread and
 * check the header on disk first. m_header changes only after a header write has been synced. A
 * missing or cut-short last record is tolerated and later filled as a free slot.
 */
#include "datafile/KvDataFile.h"

#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "datafile/KvByteOrder.h"
#include "log/KvLog.h"

namespace kv {
namespace {

// Record header layout: nRecNo in bytes 0 to 3, the deleted flag in byte 4, and nNextDel in bytes
// 8 to 11. Bytes 5 to 7 are never read or written here.
constexpr std::size_t kDeletedOffset = 4;
constexpr std::size_t kNextDelOffset = 8;

using HeaderBytes = std::array<uint8_t, KvDataFile::kHeaderSize>;

// Order on disk: tag, version, record size, row count, first and last deleted slot, four bytes
// each from offset 0.
HeaderBytes EncodeHeader(const KvDataFile::Header& header) {
    HeaderBytes bytes{};
    StoreInt32Le(&bytes[0], header.nTag);
    StoreInt32Le(&bytes[4], header.nVersion);
    StoreInt32Le(&bytes[8], header.nRecordSize);
    StoreInt32Le(&bytes[12], header.nMaxRows);
    StoreInt32Le(&bytes[16], header.nFirstDel);
    StoreInt32Le(&bytes[20], header.nLastDel);
    return bytes;
}

KvDataFile::Header DecodeHeader(const HeaderBytes& bytes) {
    KvDataFile::Header header;
    header.nTag = LoadInt32Le(&bytes[0]);
    header.nVersion = LoadInt32Le(&bytes[4]);
    header.nRecordSize = LoadInt32Le(&bytes[8]);
    header.nMaxRows = LoadInt32Le(&bytes[12]);
    header.nFirstDel = LoadInt32Le(&bytes[16]);
    header.nLastDel = LoadInt32Le(&bytes[20]);
    return header;
}

void Log(const std::string& text, int level) { KvLog::GetInstance()->Log(text.c_str(), level); }

// The whole slots a file of fileSize bytes holds of the header's nMaxRows.
int32_t RowsHeld(const KvDataFile::Header& header, int64_t fileSize) {
    // With records of 100 bytes and nMaxRows 10, a file of kHeaderSize + 950 bytes holds 9 whole
    // slots and gives 9; one of kHeaderSize + 1200 bytes is capped at 10.
    if (header.nRecordSize <= 0 || header.nMaxRows <= 0 || fileSize <= KvDataFile::kHeaderSize) {
        return 0;
    }
    const int64_t whole = (fileSize - KvDataFile::kHeaderSize) / header.nRecordSize;
    return whole < header.nMaxRows ? static_cast<int32_t>(whole) : header.nMaxRows;
}

}  // namespace

// Any nonzero deleted byte counts as deleted. Callers pass whole records, or a buffer of
// kRecordHeaderSize bytes.
KvDataFile::RecordHeader KvDataFile::ReadRecordHeader(std::span<const uint8_t> record) {
    RecordHeader header;
    header.nRecNo = LoadInt32Le(record.data());
    header.bDeleted = record[kDeletedOffset] != 0;
    header.nNextDel = LoadInt32Le(record.data() + kNextDelOffset);
    return header;
}

// Fills only the record header; the caller's data after it is left alone.
void KvDataFile::WriteRecordHeader(std::span<uint8_t> record, const RecordHeader& header) {
    StoreInt32Le(record.data(), header.nRecNo);
    record[kDeletedOffset] = header.bDeleted ? 1 : 0;
    StoreInt32Le(record.data() + kNextDelOffset, header.nNextDel);
}

KvDataFile::KvDataFile(KvDataLock& lock) : m_lock(lock) {}

KvDataFile::~KvDataFile() { Close(); }

int KvDataFile::Open(const std::string& path, int32_t recordSize) {
    KvLog::GetInstance()->Log("KvDataFile::Open", 3);
    // Open holds the lock across DumpHeader, whose GetHeader locks again, and Write calls Allocate
    // under its own guard. So KvDataLock must let one thread lock it twice.
    std::lock_guard guard(m_lock);
    CloseLocked();
    // The path is set before the checks, so even the error lines name the file being opened.
    m_szPath = path;
    m_nRecordSize = recordSize;
    m_header = Header{};
    // Too small a size is still stored, and CheckRecordSize then turns down every later call.
    if (recordSize < kRecordHeaderSize) {
        ReportError("KvDataFile::Open record size " + std::to_string(recordSize) + " is below the record header's");
        return -1;
    }

    platform::File file = platform::File::Open(path, platform::File::Access::ReadWriteCreate);
    if (!file.Valid()) {
        ReportError("KvDataFile::Open cannot open the file (" + platform::File::LastErrorText() + ")");
        return -1;
    }
    HeaderBytes bytes{};
    std::size_t got = 0;
    std::optional<int64_t> size;
    if (!file.ReadAt(0, bytes, got) || !(size = file.Size())) {
        ReportError("KvDataFile::Open cannot read the header (" + platform::File::LastErrorText() + ")");
        return -1;
    }
    const Header stored = DecodeHeader(bytes);

    // Fewer than four bytes read, or another tag, means a new file. A fresh header for recordSize
    // is written at offset 0, over whatever the first bytes held.
    if (got < 4 || stored.nTag != kTag) {
        Log("New file: " + path, 3);
        m_file = std::move(file);
        // Set by hand because AcceptHeader is not run for a new file.
        m_nRowsHeld = 0;
        if (!StoreHeader(Header{kTag, kVersion, recordSize, 0, -1, -1})) {
            CloseLocked();
            return -1;
        }
        DumpHeader();
        return 0;
    }

    m_header = stored;
    // A tagged header shorter than kHeaderSize is damage, not a new file.
    std::string problem = got < static_cast<std::size_t>(kHeaderSize) ? "header cut short"
                                                                      : HeaderProblem(stored, *size);
    m_file = std::move(file);
    if (problem.empty()) {
        // The whole free list is walked only here; later calls check only the slots they pop.
        problem = FreeListProblem(stored, RowsHeld(stored, *size));
    }
    if (!problem.empty()) {
        ReportDamage(problem);
        // Only the handle closes. m_szPath and m_header keep the damaged file's values for
        // messages, GetPath and GetHeader, and later calls fail as they would on a closed file.
        m_file.Close();
        return -1;
    }
    AcceptHeader(stored, *size);
    DumpHeader();
    return 0;
}

int KvDataFile::Close() {
    std::lock_guard guard(m_lock);
    CloseLocked();
    return 0;
}

void KvDataFile::CloseLocked() {
    m_file.Close();
    m_szPath.clear();
}

int KvDataFile::WriteHeader() {
    std::lock_guard guard(m_lock);
    if (!m_file.Valid()) {
        ReportError("KvDataFile::WriteHeader on a closed file");
        return -1;
    }
    // Writes the cached header back as it is, without reading or checking the disk first.
    return StoreHeader(m_header) ? 0 : -1;
}

int KvDataFile::Write(std::span<uint8_t> record) {
    std::lock_guard guard(m_lock);
    if (!CheckRecordSize(record, "KvDataFile::Write")) {
        return -1;
    }
    RecordHeader header = ReadRecordHeader(record);
    // A negative slot number asks for a new record. Allocate writes it and puts the slot it chose
    // into the caller's buffer, but Write returns only 0 or -1.
    if (header.nRecNo < 0) {
        return Allocate(record) < 0 ? -1 : 0;
    }
    if (!LoadHeader("KvDataFile::Write")) {
        return -1;
    }
    const std::string which = "KvDataFile::Write record " + std::to_string(header.nRecNo);
    // Slots at or past m_nRowsHeld are refused, including the missing last one that Allocate would
    // fill.
    if (header.nRecNo >= m_nRowsHeld) {
        ReportError(which +
                    (header.nRecNo < m_header.nMaxRows ? " is the missing last record" : " lies outside the file"));
        return -1;
    }
    RecordHeader slot;
    if (!ReadSlotHeader(header.nRecNo, slot)) {
        return -1;
    }
    // Write never changes whether a slot is deleted; only Delete and Allocate do, which keeps the
    // free list in step with the flags.
    if (slot.bDeleted != header.bDeleted) {
        ReportError(which + (slot.bDeleted ? " was deleted in the file" : " is in use in the file") +
                    "; not written over");
        return -1;
    }
    // Rewriting a deleted slot keeps the link the file holds, so the caller's nNextDel cannot cut
    // or redirect the free list.
    if (slot.bDeleted) {
        header.nNextDel = slot.nNextDel;
        WriteRecordHeader(record, header);
    }
    return StoreRecord(header.nRecNo, record) ? 0 : -1;
}

int KvDataFile::Delete(std::span<uint8_t> record) {
    std::lock_guard guard(m_lock);
    if (!CheckRecordSize(record, "KvDataFile::Delete") || !LoadHeader("KvDataFile::Delete")) {
        return -1;
    }
    RecordHeader header = ReadRecordHeader(record);
    const std::string which = "KvDataFile::Delete record " + std::to_string(header.nRecNo);
    if (header.nRecNo < 0 || header.nRecNo >= m_nRowsHeld) {
        ReportError(which + (header.nRecNo >= 0 && header.nRecNo < m_header.nMaxRows ? " is the missing last record"
                                                                                     : " lies outside the file"));
        return -1;
    }
    RecordHeader slot;
    if (!ReadSlotHeader(header.nRecNo, slot)) {
        return -1;
    }
    // Deleting twice is not an error. The caller's buffer is brought in line with the file and
    // nothing is written, so a slot is never pushed onto the list twice.
    if (slot.bDeleted) {
        Log(which + " is deleted already", 3);
        header.bDeleted = true;
        header.nNextDel = slot.nNextDel;
        WriteRecordHeader(record, header);
        return 0;
    }
    // A push: with nLastDel 5, deleting record 2 writes record 2 with nNextDel 5, then writes the
    // header with nLastDel 2.
    header.bDeleted = true;
    header.nNextDel = m_header.nLastDel;
    WriteRecordHeader(record, header);
    // The record goes first. If the header write then fails, the record is marked deleted but the
    // list still begins at the old head.
    if (!StoreRecord(header.nRecNo, record)) {
        return -1;
    }
    Header next = m_header;
    next.nLastDel = header.nRecNo;
    return StoreHeader(next) ? 0 : -1;
}

int32_t KvDataFile::Allocate(std::span<uint8_t> record) {
    std::lock_guard guard(m_lock);
    if (!CheckRecordSize(record, "KvDataFile::Allocate") || !LoadHeader("KvDataFile::Allocate")) {
        return -1;
    }
    RecordHeader header = ReadRecordHeader(record);
    header.bDeleted = false;
    header.nNextDel = -1;

    // HeaderProblem lets only the last slot be missing, so this fills slot nMaxRows - 1. With
    // nMaxRows 10 and 9 slots held, the record goes to slot 9 and the header is not rewritten.
    if (m_nRowsHeld < m_header.nMaxRows) {
        // The header counts this slot already: writing the record makes the
        // file whole again.
        header.nRecNo = m_nRowsHeld;
        Log("reusing missing last record " + std::to_string(header.nRecNo), 3);
        WriteRecordHeader(record, header);
        if (!StoreRecord(header.nRecNo, record)) {
            return -1;
        }
        m_nRowsHeld = m_header.nMaxRows;
        return header.nRecNo;
    }
    if (m_header.nLastDel < 0) {
        // Stops before nMaxRows + 1 would overflow.
        if (m_header.nMaxRows == std::numeric_limits<int32_t>::max()) {
            ReportError("KvDataFile::Allocate the file holds as many records as it can");
            return -1;
        }
        // The record first: a header counting a slot that is not yet in the
        // file would make the file shorter than its header claims.
        header.nRecNo = m_header.nMaxRows;
        WriteRecordHeader(record, header);
        if (!StoreRecord(header.nRecNo, record)) {
            return -1;
        }
        Header next = m_header;
        next.nMaxRows = header.nRecNo + 1;
        if (!StoreHeader(next)) {
            return -1;
        }
        m_nRowsHeld = next.nMaxRows;
        return header.nRecNo;
    }

    // A pop from the head; only this slot and its link are checked here.
    const int32_t slotNumber = m_header.nLastDel;
    Log("reusing deleted record " + std::to_string(slotNumber), 4);
    RecordHeader slot;
    if (!ReadSlotHeader(slotNumber, slot)) {
        return -1;
    }
    if (!slot.bDeleted) {
        ReportDamage("free list reaches record " + std::to_string(slotNumber) + ", which is in use");
        return -1;
    }
    // A link of -1 ends the list. A link back to the slot itself would leave the head unchanged
    // after the pop.
    if (slot.nNextDel < -1 || slot.nNextDel >= m_nRowsHeld || slot.nNextDel == slotNumber) {
        ReportDamage("free list leaves the file or loops after record " + std::to_string(slotNumber));
        return -1;
    }
    // The slot leaves the free list first: a crash before the record is
    // written then leaves an unused slot rather than a live record on the list.
    Header next = m_header;
    next.nLastDel = slot.nNextDel;
    if (!StoreHeader(next)) {
        return -1;
    }
    header.nRecNo = slotNumber;
    WriteRecordHeader(record, header);
    // If this write fails, the slot is already off the list but is still marked deleted in the
    // file.
    return StoreRecord(slotNumber, record) ? slotNumber : -1;
}

int KvDataFile::ReadRecords(std::span<uint8_t> buffer) {
    std::lock_guard guard(m_lock);
    if (!LoadHeader("KvDataFile::ReadRecords")) {
        return -1;
    }
    // The product is taken in 64 bits. The buffer may be any length up to all held records, need
    // not be a whole number of records, and is filled from the first slot on.
    if (buffer.size() > static_cast<uint64_t>(m_nRowsHeld) * static_cast<uint64_t>(m_nRecordSize)) {
        ReportError("KvDataFile::ReadRecords asks for more than the file's " + std::to_string(m_nRowsHeld) +
                    " records");
        return -1;
    }
    std::size_t got = 0;
    if (!m_file.ReadAt(kHeaderSize, buffer, got)) {
        ReportError("KvDataFile::ReadRecords read failed (" + platform::File::LastErrorText() + ")");
        return -1;
    }
    // A read cut short is reported as damage, not as an ordinary error.
    if (got < buffer.size()) {
        ReportDamage("file shorter than its header claims");
        return -1;
    }
    return 0;
}

void KvDataFile::DumpHeader() const {
    KvLog* log = KvLog::GetInstance();
    // Returns before formatting anything when the level is below 4, the level of every line
    // written here.
    if (log->GetLogLevel() < 4) {
        return;
    }
    const Header header = GetHeader();
    log->Log("-- KvDataFile -----", 4);
    Log("nTag: " + std::to_string(header.nTag), 4);
    Log("nFirstDel: " + std::to_string(header.nFirstDel), 4);
    Log("nLastDel: " + std::to_string(header.nLastDel), 4);
    Log("nMaxRows: " + std::to_string(header.nMaxRows), 4);
    Log("nVersion: " + std::to_string(header.nVersion), 4);
}

bool KvDataFile::IsOpen() const {
    std::lock_guard guard(m_lock);
    return m_file.Valid();
}

KvDataFile::Header KvDataFile::GetHeader() const {
    std::lock_guard guard(m_lock);
    return m_header;
}

int32_t KvDataFile::ReadRowsHeld() {
    std::lock_guard guard(m_lock);
    // -1 when the header cannot be read or fails its checks.
    return LoadHeader("KvDataFile::ReadRowsHeld") ? m_nRowsHeld : -1;
}

std::string KvDataFile::GetPath() const {
    std::lock_guard guard(m_lock);
    return m_szPath;
}

// Write, Delete, Allocate, ReadRecords and ReadRowsHeld call this under m_lock, so each works from
// the header on disk now rather than one cached earlier.
bool KvDataFile::LoadHeader(const char* operation) {
    if (!m_file.Valid()) {
        ReportError(std::string(operation) + " on a closed file");
        return false;
    }
    HeaderBytes bytes{};
    std::size_t got = 0;
    std::optional<int64_t> size;
    if (!m_file.ReadAt(0, bytes, got) || !(size = m_file.Size())) {
        ReportError(std::string(operation) + " cannot read the header (" + platform::File::LastErrorText() + ")");
        return false;
    }
    const Header header = DecodeHeader(bytes);
    std::string problem;
    if (got < static_cast<std::size_t>(kHeaderSize)) {
        problem = "header cut short";
    } else if (header.nTag != kTag) {
        problem = "tag " + std::to_string(header.nTag) + " in place of " + std::to_string(kTag);
    } else {
        problem = HeaderProblem(header, *size);
    }
    if (!problem.empty()) {
        ReportDamage(problem);
        return false;
    }
    AcceptHeader(header, *size);
    return true;
}

void KvDataFile::AcceptHeader(const Header& header, int64_t fileSize) {
    m_header = header;
    m_nRowsHeld = RowsHeld(header, fileSize);
    // Logs at level 1 once for each new count of held rows, not on every call that reloads the
    // header.
    if (m_nRowsHeld < header.nMaxRows && m_nMissingReported != m_nRowsHeld) {
        m_nMissingReported = m_nRowsHeld;
        Log("KvDataFile last record " + std::to_string(m_nRowsHeld) +
                " is missing or cut short; taken for a free slot: " + m_szPath,
            1);
    }
}

std::string KvDataFile::HeaderProblem(const Header& header, int64_t fileSize) const {
    // Compared with the size given to Open, so the same file opened with another record size is
    // refused.
    if (header.nRecordSize != m_nRecordSize) {
        return "record size " + std::to_string(header.nRecordSize) + " in place of " + std::to_string(m_nRecordSize);
    }
    if (header.nMaxRows < 0) {
        return "negative record count " + std::to_string(header.nMaxRows);
    }
    // -1 marks an empty list; any other value must name a counted slot.
    if (header.nLastDel < -1 || header.nLastDel >= header.nMaxRows) {
        return "free list starts outside the file at " + std::to_string(header.nLastDel);
    }
    // 64 bits: nMaxRows x record size does not fit in 32. The last record
    // alone may be missing (see the class comment).
    if (header.nMaxRows > 0 &&
        fileSize < kHeaderSize + (static_cast<int64_t>(header.nMaxRows) - 1) * header.nRecordSize) {
        // With nMaxRows 10 and records of 100 bytes, the file must reach kHeaderSize + 900 bytes;
        // the tenth slot may be absent or partial.
        return "file shorter than its header claims";
    }
    // The head must be a slot wholly in the file, since Allocate reads it when popping.
    if (header.nLastDel >= RowsHeld(header, fileSize)) {
        return "free list starts at the missing last record " + std::to_string(header.nLastDel);
    }
    return {};
}

std::string KvDataFile::FreeListProblem(const Header& header, int32_t rowsHeld) const {
    // The walk stays within the rowsHeld slots that lie in the file, so it
    // reads in bounds and, marking each slot, ends within rowsHeld steps.
    // The marks grow with the list, not with nMaxRows, which a sparse file
    // can make huge.
    std::unordered_set<int32_t> seen;
    for (int32_t slot = header.nLastDel; slot != -1;) {
        // This also catches negative values other than -1, the end mark.
        if (slot < 0 || slot >= rowsHeld) {
            return "free list leaves the file at " + std::to_string(slot);
        }
        if (!seen.insert(slot).second) {
            return "free list loops at record " + std::to_string(slot);
        }
        RecordHeader record;
        if (!ReadSlotHeader(slot, record)) {
            return "free list unreadable at record " + std::to_string(slot);
        }
        if (!record.bDeleted) {
            return "free list reaches record " + std::to_string(slot) + ", which is in use";
        }
        slot = record.nNextDel;
    }
    return {};
}

bool KvDataFile::ReadSlotHeader(int32_t slot, RecordHeader& header) const {
    std::array<uint8_t, kRecordHeaderSize> bytes{};
    std::size_t got = 0;
    // Only the record header is read. A short read fails, since the slot then lies partly past the
    // end of the file.
    if (!m_file.ReadAt(SlotOffset(slot), bytes, got) || got < bytes.size()) {
        ReportError("KvDataFile cannot read record " + std::to_string(slot));
        return false;
    }
    header = ReadRecordHeader(bytes);
    return true;
}

bool KvDataFile::StoreRecord(int32_t slot, std::span<const uint8_t> record) {
    // Each write reaches the disk before the next one starts: the order the
    // contract states is the order on the disk.
    if (!m_file.WriteAt(SlotOffset(slot), record) || !m_file.SyncData()) {
        ReportError("KvDataFile cannot write record " + std::to_string(slot) + " (" + platform::File::LastErrorText() +
                    ")");
        return false;
    }
    return true;
}

bool KvDataFile::StoreHeader(const Header& header) {
    const HeaderBytes bytes = EncodeHeader(header);
    if (!m_file.WriteAt(0, bytes) || !m_file.SyncData()) {
        ReportError("KvDataFile cannot write the header (" + platform::File::LastErrorText() + ")");
        return false;
    }
    // m_header follows only once the bytes are synced, so the cache never runs ahead of the file.
    m_header = header;
    return true;
}

bool KvDataFile::CheckRecordSize(std::span<const uint8_t> record, const char* operation) const {
    // The second test turns down every call made after Open was given too small a record size.
    if (record.size() != static_cast<std::size_t>(m_nRecordSize) || m_nRecordSize < kRecordHeaderSize) {
        ReportError(std::string(operation) + " given " + std::to_string(record.size()) + " bytes for records of " +
                    std::to_string(m_nRecordSize));
        return false;
    }
    return true;
}

// Computed in 64 bits so slot times size cannot overflow: slot 3 with records of 100 bytes lies at
// kHeaderSize + 300.
int64_t KvDataFile::SlotOffset(int32_t slot) const { return kHeaderSize + static_cast<int64_t>(slot) * m_nRecordSize; }

// The file is only logged about, never repaired or rewritten.
void KvDataFile::ReportDamage(const std::string& problem) const {
    Log("KvDataFile damaged record file left as it is (" + problem + "): " + m_szPath, 1);
}

void KvDataFile::ReportError(const std::string& what) const { Log(what + ": " + m_szPath, 1); }

}  // namespace kv
