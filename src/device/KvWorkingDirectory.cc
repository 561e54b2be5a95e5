/*
 * Chooses the working directory so that kav.ini is reached by its bare name. The current directory
 * is kept when it already holds the file. Otherwise the folder from
 * platform::Process::InstallationFolder is entered, but only when kav.ini is there. Every outcome
 * is logged, and true means the current directory now holds kav.ini.
 */
#include "device/KvWorkingDirectory.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "log/KvLog.h"
#include "platform/Process.h"

namespace kv {

bool KvCheckWorkingDirectory() {
    KvLog* log = KvLog::GetInstance();
    // The error_code overload keeps a failed check from throwing; an error counts as no kav.ini
    // here and leads on to the installation folder.
    if (std::error_code missing; std::filesystem::exists("kav.ini", missing)) {
        log->Log("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): started in maindir", 3);
        return true;
    }
    const std::string folder = platform::Process::InstallationFolder();
    if (folder.empty()) {
        log->Log(
            "KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot find kav.ini or derive working path "
            "from registry",
            3);
        return false;
    }
    // A folder without kav.ini is no working folder: the agent would only
    // make a settings file and record files among the programs.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::path(folder) / "kav.ini", error)) {
        log->LogString("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): no kav.ini here nor in", folder.c_str(),
                       1);
        return false;
    }
    // Also the error_code overload: a folder that cannot be entered is logged at level 1 and gives
    // false instead of an exception.
    std::filesystem::current_path(folder, error);
    if (error) {
        log->LogString("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot enter", folder.c_str(), 1);
        return false;
    }
    log->Log(("Working path set from registry to " + folder).c_str(), 3);
    return true;
}

}  // namespace kv
