#include "datafile/KvRecordFiles.h"

#include <memory>

#include "datafile/KvDataManager.h"

namespace kv {

void TidyRecordFiles(int transactionFilter) {
    if (const std::shared_ptr<KvDataManager> manager = KvDataManager::GetInstance()) {
        manager->ResetInterruptedTransfers();
        manager->PurgeTransfers(transactionFilter);
        manager->PurgeOldTransfers();
    }
    KvDataManager::DestroyInstance();
}

void DestroyDataManager() { KvDataManager::DestroyInstance(); }

std::vector<KvTransfer> ReadResumableTransfers() {
    // A new manager reopens the files, so it reads what modules wrote since,
    // even into a file they replaced.
    KvDataManager::DestroyInstance();
    const std::shared_ptr<KvDataManager> manager = KvDataManager::GetInstance();
    return manager ? manager->ReadResumableTransfers() : std::vector<KvTransfer>{};
}

}  // namespace kv
