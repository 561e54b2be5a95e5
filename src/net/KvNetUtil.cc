/*
 * Process-level helpers beside the broker transport: rotating the debug log into its backup,
 * finding the installation folder when the agent starts elsewhere, and Base64 encoding into a
 * caller's buffer. None keeps state, and each failure is logged through the KvLog singleton.
 */
#include "net/KvNetUtil.h"

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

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

bool KvNetUtil::CheckWorkingDirectory() {
    KvLog* log = KvLog::GetInstance();
    if (access("kav.ini", F_OK) == 0) {
        log->Log("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): started in maindir", 3);
        return true;
    }
    // The running executable stands where the installation registered it.
    char executable[PATH_MAX] = {};
    // readlink writes no terminator and returns -1 on failure; the zeroed buffer, one byte kept
    // back, and the length check then give an empty path, which the search below rejects.
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    const std::string path(executable, length > 0 ? static_cast<size_t>(length) : 0);
    // The last occurrence: a folder above the installation may carry the name too.
    const size_t cut = path.rfind("/KvServer");
    if (cut == std::string::npos) {
        log->Log("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot find kav.ini or derive working path "
                 "from registry",
                 3);
        return false;
    }
    // For "/opt/a/KvServer" the cut is 6 and the folder "/opt/a"; a cut of 0 would give an empty
    // path, so the root is used instead.
    const std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
    if (chdir(folder.c_str()) != 0) {
        log->LogString("KvDevice::Init()->KvNetUtil::CheckWorkingDirectory(): cannot enter", folder.c_str(), 1);
        return false;
    }
    log->Log(("Working path set from registry to " + folder).c_str(), 3);
    return true;
}

int KvNetUtil::Encode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
                        unsigned int* encodedLength) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // For 4 input bytes: 2 groups, 8 characters, the second group ending in "==". The length is
    // reported even when the buffer is too small, so a caller can size one.
    const unsigned int needed = ((length + 2) / 3) * 4;
    if (encodedLength != nullptr) {
        *encodedLength = needed;
    }
    // Zero input passes even with null pointers and writes nothing.
    if (outputSize < needed || (length > 0 && (input == nullptr || output == nullptr))) {
        KvLog::GetInstance()->Log("KvNetUtil::Encode64 fails, short buffer for creds.", 3);
        return -2;
    }
    unsigned int out = 0;
    for (unsigned int in = 0; in < length; in += 3) {
        const unsigned int remaining = length - in;
        const unsigned int group = (static_cast<unsigned int>(input[in]) << 16) |
                                   (remaining > 1 ? static_cast<unsigned int>(input[in + 1]) << 8 : 0u) |
                                   (remaining > 2 ? static_cast<unsigned int>(input[in + 2]) : 0u);
        output[out++] = kAlphabet[(group >> 18) & 0x3f];
        output[out++] = kAlphabet[(group >> 12) & 0x3f];
        output[out++] = remaining > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        output[out++] = remaining > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    if (needed < outputSize && output != nullptr) {
        output[needed] = '\0';
    }
    return 0;
}
