#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <vector>

#include "datafile/KvTransfer.h"

// What start-up, shutdown and the transfer resume ask of the record files,
// each in one call on the process's data manager (KvDataManager::GetInstance).
// Without a registered KvDataManagerHost each does nothing.
namespace kv {

// Start-up's tidy-up: settles interrupted transfers, deletes the finished ones
// transactionFilter selects (KvSettings::GetTransactionFilter) and those older
// than 30 days, then lets the manager go.
void TidyRecordFiles(int transactionFilter);
// Lets the manager go (the main window at exit).
void DestroyDataManager();
// Opens the transfer file anew and returns copies of the records to resume:
// in use, resumable, state 2. Each record's GetXferUID names the transfer.
[[nodiscard]] std::vector<KvTransfer> ReadResumableTransfers();

}  // namespace kv
