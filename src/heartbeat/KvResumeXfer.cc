#include "heartbeat/KvResumeXfer.h"

#include <string>
#include <vector>

#include "datafile/KvRecordFiles.h"
#include "heartbeat/KvExtensionCaller.h"
#include "log/KvLog.h"

namespace kv {

namespace {

constexpr std::size_t kQuerySize = 512;

}  // namespace

int ResumeXfer(KvExtensionCaller& extensions, KvDataManagerHost& files) {
    KvLog* log = KvLog::GetInstance();
    int started = 0;
    // Read from disk anew: the transfer module keeps the records up to date.
    for (const KvTransfer& transfer : ReadResumableTransfers(files)) {
        const std::string query = "type=ResumeXfer&xferUID=" + transfer.GetXferUID();
        if (query.size() >= kQuerySize) {
            log->Log(("Resume String too long, transfer left: " + transfer.GetXferUID()).c_str(), 1);
            continue;
        }
        log->LogString("Resume String = ", query.c_str(), 3);
        // No zero byte in the text: it reaches the module unchanged as its query.
        extensions.iInvokeExtensionDll("KvTransferModule.dll", query.c_str(), static_cast<int>(query.size()));
        ++started;
    }
    return started;
}

}  // namespace kv
