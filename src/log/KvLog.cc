#include "log/KvLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/LocalTime.h"
#include "platform/NamedMutex.h"
#include "platform/NamedMutexHold.h"
#include "platform/ProfileFile.h"
#include "platform/Thread.h"
#include "platform/File.h"

namespace {

constexpr uint32_t kDefaultSizeLimit = 5u * 1048576u;
constexpr uint32_t kMutexWaitMs = 5000;
constexpr const char* kLogMutexName = "LOG_MUTEX";

// The log object is never freed: ReleaseInstance ends an instance and the next
// GetInstance starts a fresh one in the same place, so a thread still inside
// Log() while another releases never touches freed memory.
std::mutex g_createMutex;
std::atomic<bool> g_live{false};
// Opened once and never closed: threads still writing while the process ends
// must not find it unmapped.
platform::NamedMutex* g_logMutex = nullptr;

// Set while this thread rotates the debug log, so that the error reports of a
// failed rotation do not start another rotation of their own.
thread_local bool t_rotating = false;

class RotationGuard {
public:
    RotationGuard() { t_rotating = true; }
    ~RotationGuard() { t_rotating = false; }
    RotationGuard(const RotationGuard&) = delete;
    RotationGuard& operator=(const RotationGuard&) = delete;
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForAppend(const char* path) { return File(std::fopen(path, "a")); }

void Truncate(const char* path) { File(std::fopen(path, "w")); }

uint64_t FileLength(const char* path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::LocalTime(now).value_or(std::tm{});
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d %02d/%02d/%4d (%6d)", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, static_cast<int>(platform::CurrentThreadId()));
    return stamp;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// One of the log's own settings, read straight from the profile file: the
// settings store logs its reads, and making the log must never log.
int ReadLogSetting(const char* key) {
    char value[16] = {};
    platform::GetPrivateProfileString(kLogSettingsSection, key, "0", value, sizeof value, kLogSettingsFile);
    const long number = std::strtol(value, nullptr, 10);
    return static_cast<int>(std::clamp<long>(number, INT_MIN, INT_MAX));
}

// Whether a writer whose wait for the log mutex ended so goes on to write;
// otherwise what it returns without writing: false when the wait timed out,
// or when a holder died with it (the hold lets it go again at once), true
// when the mutex failed (the entry is dropped as if written).
std::optional<bool> SkipWrite(platform::WaitResult result) {
    switch (result) {
        case platform::WaitResult::Signaled:
            return std::nullopt;
        case platform::WaitResult::Timeout:
        case platform::WaitResult::Abandoned:
            return false;
        case platform::WaitResult::Failed:
            return true;
    }
    return true;
}

}  // namespace

KvLog* KvLog::GetInstance() {
    KvLog& log = Storage();
    if (!g_live.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_createMutex);
        if (!g_live.load(std::memory_order_relaxed)) {
            log.Initialise();
            g_live.store(true, std::memory_order_release);
        }
    }
    return &log;
}

void KvLog::ReleaseInstance() {
    if (!g_live.load(std::memory_order_acquire)) {
        return;
    }
    Storage().Log("KvLog::ReleaseInstance", 3);
    std::lock_guard lock(g_createMutex);
    g_live.store(false, std::memory_order_release);
}

void KvLog::Initialise() {
    m_nLevel.store(ReadLogSetting("LogLevel"), std::memory_order_relaxed);
    if (ReadLogSetting("LogReset") != 0) {
        Truncate(kDebugLogFile);
        Truncate(kErrorLogFile);
    }
    CreateMutex();
    // Megabytes; 0 (and nonsense below it) means the default, and a limit past
    // what 32 bits hold is the largest they do.
    const int limitMb = ReadLogSetting("LogLimit");
    const uint64_t requested = static_cast<uint64_t>(std::max(limitMb, 0)) * 1048576u;
    const uint32_t limit = limitMb > 0 ? static_cast<uint32_t>(std::min<uint64_t>(requested, UINT32_MAX))
                                       : kDefaultSizeLimit;
    m_nSizeLimit.store(limit, std::memory_order_relaxed);
}

void KvLog::CreateMutex() {
    if (g_logMutex == nullptr) {
        g_logMutex = platform::NamedMutex::Open(kLogMutexName).release();
    }
}

platform::NamedMutex* KvLog::FileMutex() {
    (void)GetInstance();
    return g_logMutex;
}

int KvLog::SetLogLevel(int level) { return m_nLevel.exchange(level, std::memory_order_relaxed); }

bool KvLog::Log(const char* message, int level) {
    // A filtered entry costs the comparison alone: no text, no lock.
    if (GetLogLevel() < level) {
        return true;
    }
    platform::NamedMutex* mutex = g_logMutex;
    if (mutex == nullptr) {
        return true;  // no mutex could be made: every entry is dropped
    }
    // The line is made before the lock is taken, so that writers wait for
    // each other only while one of them is at the file.
    std::string line;
    bool made = true;
    try {
        line = MakeLine(message);
    } catch (const std::exception&) {
        made = false;
    }
    platform::NamedMutexHold hold(*mutex, kMutexWaitMs);
    if (const std::optional<bool> skipped = SkipWrite(hold.Result())) {
        return *skipped;
    }

    try {
        if (made) {
            WriteEntry(line, level);
        } else {
            LogError("Exception writing log statement!", nullptr, nullptr);
        }
    } catch (const std::exception&) {
        LogError("Exception writing log statement!", nullptr, nullptr);
    }

    if (!hold.Release()) {
        const std::string text = std::string("Could not write message to log file! : ") + OrEmpty(message);
        LogError(text.c_str(), nullptr, nullptr);
    }
    return true;
}

std::string KvLog::MakeLine(const char* message) {
    std::string line = TimeStamp();
    line += ": ";
    line += OrEmpty(message);
    line += '\n';
    return line;
}

bool KvLog::WriteLines(const std::string& lines) {
    platform::NamedMutex* mutex = g_logMutex;
    if (mutex == nullptr || lines.empty()) {
        return true;
    }
    platform::NamedMutexHold hold(*mutex, kMutexWaitMs);
    if (const std::optional<bool> skipped = SkipWrite(hold.Result())) {
        return *skipped;
    }
    try {
        // Level 0: the lines were tested when they were made.
        WriteEntry(lines, 0);
    } catch (const std::exception&) {
        LogError("Exception writing log statement!", nullptr, nullptr);
    }
    if (!hold.Release()) {
        LogError("Could not write message to log file! : ", nullptr, nullptr);
    }
    return true;
}

void KvLog::WriteEntry(const std::string& line, int level) {
    if (GetLogLevel() < level) {
        return;
    }
    if (!t_rotating && FileLength(kDebugLogFile) > GetSizeLimit()) {
        RotateDebugLog();
    }
    // One open, one appending write, one close: no stream buffer to set up
    // for a single line.
    (void)platform::File::Append(kDebugLogFile, line);
}

void KvLog::RotateDebugLog() {
    RotationGuard guard;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::remove(kDebugLogBackupFile);
        if (std::rename(kDebugLogFile, kDebugLogBackupFile) == 0) {
            return;
        }
    }
    const int error = errno;
    LogError("Could not move file!", kDebugLogFile, nullptr);
    LogError(("Error code = " + std::to_string(error)).c_str(), nullptr, nullptr);
    LogError(("Error string = " + std::generic_category().message(error)).c_str(), nullptr, nullptr);
}

bool KvLog::LogError(const char* message, const char* code, const char* details) {
    File file = OpenForAppend(kErrorLogFile);
    if (!file) {
        return false;
    }
    const char* codeText = code != nullptr ? code : "Unknown";
    LogString(message, codeText, 1);
    if (details != nullptr) {
        LogString(message, details, 1);
    }
    std::string line = OrEmpty(message);
    line += "(ErrCode: ";
    line += codeText;
    if (details != nullptr) {
        line += " Details: ";
        line += details;
    }
    line += ")\n";
    std::fwrite(line.data(), 1, line.size(), file.get());
    return true;
}

bool KvLog::LogString(const char* message, const char* text, int level) {
    if (GetLogLevel() < level) {
        return false;
    }
    std::string entry = OrEmpty(message);
    entry += ": ";
    entry += OrEmpty(text);
    return Log(entry.c_str(), 3);
}

bool KvLog::LogNumber(const char* message, int32_t number, int level) {
    if (GetLogLevel() < level) {
        return false;
    }
    const std::string entry = OrEmpty(message) + std::to_string(number);
    return Log(entry.c_str(), 3);
}

bool KvLog::LogNumbers(const char* message, int32_t first, int32_t second, int level) {
    if (GetLogLevel() < level) {
        return false;
    }
    const std::string entry = OrEmpty(message) + std::to_string(first) + "/" + std::to_string(second);
    return Log(entry.c_str(), 3);
}

KvLog& KvLog::Storage() {
    // Made on first use and never destroyed, so that entries written from late
    // threads or static destructors stay safe.
    static KvLog* log = new KvLog();
    return *log;
}

void KvLog::MoveDebugLog() {
    // The log was released just before: these calls start a fresh instance,
    // whose entries still land in the debug log before it is moved.
    // A backup that is not there is nothing to delete (the first shutdown).
    if (std::remove(kDebugLogBackupFile) != 0 && errno != ENOENT) {
        GetInstance()->LogString("KvNetUtil::MoveDebugLog() could not delete debug log backup...", kDebugLogBackupFile,
                                 3);
    }
    if (std::rename(kDebugLogFile, kDebugLogBackupFile) != 0) {
        GetInstance()->LogString("KvNetUtil::MoveDebugLog() could not move debug log...", kDebugLogFile, 3);
    }
}
