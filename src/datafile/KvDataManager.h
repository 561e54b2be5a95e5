#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "datafile/KvDataFile.h"
#include "datafile/KvTransfer.h"
#include "device/KvDataLock.h"

namespace kv {

// The agent's side of the two record files it shares with the extension
// modules: "kvxfer.dat" (transfers, written by the transfer module) and
// "kvmetaobjects.dat" (meta objects, only opened and closed here). The agent
// tidies the transfers at start-up and reads them for the transfer resume.
//
// Each operation holds the data lock for its whole pass, so a module's record
// work never falls between reading a record and writing it back.
class KvDataManager {
public:
    static constexpr const char* kTransferFileName = "kvxfer.dat";
    static constexpr const char* kMetaObjectFileName = "kvmetaobjects.dat";
    static constexpr int32_t kMetaObjectRecordSize = 2076;
    // The record files' day, as the transfer module stamps and ages records:
    // 84600 seconds, not 86400.
    static constexpr int64_t kSecondsPerDay = 84600;
    // TransactionFilter values (see KvSettings::GetTransactionFilter).
    static constexpr int kFilterAll = -2;
    static constexpr int kFilterSession = -1;
    static constexpr int kFilterAllDays = 7;
    static constexpr int kOldTransferDays = 30;

    // Seconds since 1970.
    using Clock = std::function<int64_t()>;

    // Opens both files in folder (a relative folder is taken from the
    // current directory now), the transfer file first. A file that does not
    // open stays closed and the operations on it do nothing. lock must
    // outlive the manager. clock defaults to the system's time.
    KvDataManager(KvDataLock& lock, const std::filesystem::path& folder, Clock clock = {});
    ~KvDataManager();
    KvDataManager(const KvDataManager&) = delete;
    KvDataManager& operator=(const KvDataManager&) = delete;

    // Every slot of the transfer file, deleted ones included (with their
    // deleted flag); empty when the file has none or cannot be read.
    [[nodiscard]] std::vector<KvTransfer> ReadTransfers();
    // nMaxRows of the transfer file; 0 when it is closed or damaged.
    [[nodiscard]] int32_t GetTransferCount();
    // Settles the transfers the last shutdown interrupted (state 0 or 4): an
    // upload ("Send") or a transfer that cannot resume becomes state 3 and
    // completed; any other becomes state 2, to be resumed. Deleted slots are
    // left alone. The last Update's result, 0 when none ran.
    int ResetInterruptedTransfers();
    // Opens the transfer file anew and deletes the completed transfers that
    // filter selects: kFilterAll those older than 7 days, kFilterSession all,
    // n those older than n days. The number deleted, or -1 when the file does
    // not open.
    int PurgeTransfers(int filter);
    // Deletes every transfer older than 30 days, whatever its state.
    void PurgeOldTransfers();
    // Writes the record back (a record numbered -1 gets a slot), with a level-1
    // entry for a file path that starts with ':'. The write's result.
    int Update(KvTransfer& record);
    int DeleteTransfer(KvTransfer& record);
    int CloseAll();

    // Copies of the records the transfer resume restarts: in use, resumable,
    // state 2.
    [[nodiscard]] std::vector<KvTransfer> ReadResumableTransfers();

    // Whether the record is stamped within the last days days of 84600
    // seconds; never for a negative count.
    [[nodiscard]] bool IsRecent(const KvTransfer& record, int days) const;

    [[nodiscard]] KvDataFile& GetTransferFile() { return m_transfers; }
    [[nodiscard]] KvDataFile& GetMetaObjectFile() { return m_metaObjects; }

private:
    KvDataLock& m_lock;
    std::filesystem::path m_transferPath;
    Clock m_clock;
    KvDataFile m_transfers;
    KvDataFile m_metaObjects;
};

}  // namespace kv
