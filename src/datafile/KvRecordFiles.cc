#include "datafile/KvRecordFiles.h"

#include <memory>

#include "datafile/KvDataManager.h"
#include "datafile/KvDataManagerHost.h"

namespace kv {

void TidyRecordFiles(KvDataManagerHost& files, int transactionFilter) {
    const std::shared_ptr<KvDataManager> manager = files.Get();
    manager->ResetInterruptedTransfers();
    manager->PurgeTransfers(transactionFilter);
    manager->PurgeOldTransfers();
    files.Destroy();
}

std::vector<KvTransfer> ReadResumableTransfers(KvDataManagerHost& files) {
    // A new manager reopens the files, so it reads what modules wrote since,
    // even into a file they replaced.
    files.Destroy();
    return files.Get()->ReadResumableTransfers();
}

}  // namespace kv
