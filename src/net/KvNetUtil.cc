#include "net/KvNetUtil.h"

#include <cstdio>

#include "log/KvLog.h"

void KvNetUtil::MoveDebugLog() {
    // The log was released just before: these calls start a fresh instance,
    // whose entries still land in the debug log before it is moved.
    if (std::remove(kShutdownLogBackupFile) != 0) {
        KvLog::GetInstance()->LogString("KvNetUtil::MoveDebugLog() could not delete debug log backup...",
                                        kShutdownLogBackupFile, 3);
    }
    if (std::rename(kDebugLogFile, kShutdownLogBackupFile) != 0) {
        KvLog::GetInstance()->LogString("KvNetUtil::MoveDebugLog() could not move debug log...", kDebugLogFile, 3);
    }
}
