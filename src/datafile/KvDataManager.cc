/*
 * Gives the agent its side of the transfer and meta-object record files. The constructor opens
 * both files, ReadTransfers copies every slot the transfer file holds into KvTransfer values, and
 * the tidy-up operations walk those copies, changing or deleting each one and writing it back
 * through the KvDataFile. ReadTransfers, GetTransferCount and the tidy-up operations take the data
 * lock for their whole pass; Update and DeleteTransfer, which they call, do not take it
 * themselves.
 */
#include "datafile/KvDataManager.h"

#include <ctime>
#include <mutex>
#include <string>

#include "log/KvLog.h"

namespace kv {

KvDataManager::KvDataManager(KvDataLock& lock, const std::filesystem::path& folder, Clock clock)
    : m_lock(lock),
      m_transferPath(std::filesystem::absolute(folder / kTransferFileName)),
      m_clock(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(std::time(nullptr)); })),
      m_transfers(lock),
      m_metaObjects(lock) {
    (void)m_transfers.Open(m_transferPath.string(), KvTransfer::kSize);
    (void)m_metaObjects.Open(std::filesystem::absolute(folder / kMetaObjectFileName).string(), kMetaObjectRecordSize);
}

KvDataManager::~KvDataManager() { CloseAll(); }

std::vector<KvTransfer> KvDataManager::ReadTransfers() {
    std::lock_guard guard(m_lock);
    if (!m_transfers.IsOpen()) {
        return {};
    }
    // ReadRowsHeld leaves out a missing or cut-short last record, so the buffer never asks
    // ReadRecords for more than the file holds; 3 rows make 3 x 2364 = 7092 bytes.
    const int32_t count = m_transfers.ReadRowsHeld();
    if (count <= 0) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(count) * KvTransfer::kSize);
    if (m_transfers.ReadRecords(bytes) != 0) {
        return {};
    }
    std::vector<KvTransfer> records(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto slot = std::span<const uint8_t>(bytes).subspan(i * KvTransfer::kSize, KvTransfer::kSize);
        std::copy(slot.begin(), slot.end(), records[i].Bytes().begin());
    }
    return records;
}

int32_t KvDataManager::GetTransferCount() {
    std::lock_guard guard(m_lock);
    if (!m_transfers.IsOpen()) {
        return 0;
    }
    const int32_t count = m_transfers.ReadRowsHeld();
    return count < 0 ? 0 : count;
}

int KvDataManager::ResetInterruptedTransfers() {
    std::lock_guard guard(m_lock);
    int result = 0;
    for (KvTransfer& record : ReadTransfers()) {
        const int32_t state = record.GetState();
        // A deleted slot is never resumed; writing it back would only churn.
        if (record.IsDeleted() || (state != KvTransfer::kStateStarted && state != KvTransfer::kStateInterrupted)) {
            continue;
        }
        if (record.GetDirection() == KvTransfer::kDirectionSend || !record.IsResumable()) {
            record.SetState(KvTransfer::kStateAbandoned);
            record.SetCompleted(true);
        } else {
            record.SetState(KvTransfer::kStateToResume);
        }
        // Only the last Update's result is returned, so a later success hides an earlier failure.
        result = Update(record);
    }
    return result;
}

int KvDataManager::PurgeTransfers(int filter) {
    std::lock_guard guard(m_lock);
    if (m_transfers.Open(m_transferPath.string(), KvTransfer::kSize) != 0) {
        return -1;
    }
    // kFilterAll (-2) becomes 7 days, while kFilterSession (-1) passes through; IsRecent never
    // counts a negative day count as recent, so the session filter deletes every completed
    // transfer.
    const int days = filter == kFilterAll ? kFilterAllDays : filter;
    int deleted = 0;
    for (KvTransfer& record : ReadTransfers()) {
        // The deleted flag first: a slot deleted twice would enter the free
        // list twice.
        if (!record.IsDeleted() && record.IsCompleted() && !IsRecent(record, days) && DeleteTransfer(record) == 0) {
            ++deleted;
        }
    }
    return deleted;
}

void KvDataManager::PurgeOldTransfers() {
    std::lock_guard guard(m_lock);
    for (KvTransfer& record : ReadTransfers()) {
        // Unlike PurgeTransfers, this does not check the completed flag.
        if (!record.IsDeleted() && !IsRecent(record, kOldTransferDays)) {
            (void)DeleteTransfer(record);
        }
    }
}

int KvDataManager::Update(KvTransfer& record) {
    KvLog* log = KvLog::GetInstance();
    const std::string path = record.GetFilePath();
    if (!path.empty() && path.front() == ':') {
        log->Log("Above Record Looks Corrupted!!!!!  First char of filepath is :", 1);
    } else {
        log->Log(("KvDataManager::Update filepath OK: " + path).c_str(), 3);
    }
    log->Log(("Updating " + record.GetXferUID()).c_str(), 3);
    const int result = m_transfers.Write(record.Bytes());
    // This is logged after the write because a record numbered -1 is stored through Allocate,
    // which puts the slot number into the record, so the new number shows here.
    log->Log(("RecNo = " + std::to_string(record.GetRecordNumber())).c_str(), 3);
    return result;
}

int KvDataManager::DeleteTransfer(KvTransfer& record) { return m_transfers.Delete(record.Bytes()); }

int KvDataManager::CloseAll() {
    m_transfers.Close();
    m_metaObjects.Close();
    return 0;
}

std::vector<KvTransfer> KvDataManager::ReadResumableTransfers() {
    std::vector<KvTransfer> resumable;
    for (KvTransfer& record : ReadTransfers()) {
        if (!record.IsDeleted() && record.IsResumable() && record.GetState() == KvTransfer::kStateToResume) {
            resumable.push_back(record);
        }
    }
    return resumable;
}

bool KvDataManager::IsRecent(const KvTransfer& record, int days) const {
    if (days < 0) {
        return false;
    }
    // A record counts as recent only when stamped strictly after the cutoff: at clock 1,000,000
    // and 10 days the cutoff is 1,000,000 - 10 x 84600 = 154,000, so a record stamped 154,000 is
    // not recent.
    return record.GetTimeStamp() > m_clock() - days * kSecondsPerDay;
}

}  // namespace kv
