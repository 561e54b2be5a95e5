#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <vector>

#include "datafile/KvTransfer.h"

// What start-up and the transfer resume ask of the record files, each in one
// call on the process's data manager.
namespace kv {

class KvDataManagerHost;

// Start-up's tidy-up: settles interrupted transfers, deletes the finished ones
// transactionFilter selects (KvSettings::GetTransactionFilter) and those older
// than 30 days, then lets the manager go.
void TidyRecordFiles(KvDataManagerHost& files, int transactionFilter);
// Opens the transfer file anew and returns copies of the records to resume:
// in use, resumable, state 2. Each record's GetXferUID names the transfer.
[[nodiscard]] std::vector<KvTransfer> ReadResumableTransfers(KvDataManagerHost& files);

}  // namespace kv
