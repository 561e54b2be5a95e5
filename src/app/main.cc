// KvServer entry point. For now it brings up the log and the settings store
// and ends in the shutdown order; the full start-up joins as it is built.
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "net/KvNetUtil.h"

int main() {
    KvSettings* settings = KvSettings::Instance();
    KvLog* log = KvLog::GetInstance();
    log->LogNumber("LogLevel: ", log->GetLogLevel(), 2);
    (void)settings;
    KvSettings::Release();
    KvLog::ReleaseInstance();
    KvNetUtil::MoveDebugLog();
    return 0;
}
