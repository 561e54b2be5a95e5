#include "device/KvWorkingDirectory.h"

#include <climits>
#include <string>
#include <unistd.h>

#include "log/KvLog.h"

namespace kv {

bool KvCheckWorkingDirectory() {
    KvLog* log = KvLog::GetInstance();
    if (access("kav.ini", F_OK) == 0) {
        log->Log("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): started in maindir", 3);
        return true;
    }
    // The running executable stands where the installation registered it.
    char executable[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    const std::string path(executable, length > 0 ? static_cast<size_t>(length) : 0);
    // The last occurrence: a folder above the installation may carry the name too.
    const size_t cut = path.rfind("/KvServer");
    if (cut == std::string::npos) {
        log->Log(
            "KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot find kav.ini or derive working path "
            "from registry",
            3);
        return false;
    }
    const std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
    // A folder without kav.ini is no working folder: the agent would only
    // make a settings file and record files among the programs.
    if (access((folder + "/kav.ini").c_str(), F_OK) != 0) {
        log->LogString("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): no kav.ini here nor in", folder.c_str(),
                       1);
        return false;
    }
    if (chdir(folder.c_str()) != 0) {
        log->LogString("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot enter", folder.c_str(), 1);
        return false;
    }
    log->Log(("Working path set from registry to " + folder).c_str(), 3);
    return true;
}

}  // namespace kv
