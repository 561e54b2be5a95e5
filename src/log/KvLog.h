#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/KvExport.h"

namespace kv {
class KvLogBatch;
}
namespace platform {
class NamedMutex;
}

// The agent's leveled debug log, one process-wide object. Every entry opens
// "KvDebug.log" in the current directory, appends one stamped line and closes
// it; writers in this and other processes are serialised by the named mutex
// "LOG_MUTEX". The failures of the debug log itself go to "KvErrLog.log".
//
// Levels: 1 errors, 2 the start-up level report, 3 normal trace, 4 detail.
// An entry of level L is written when the configured level is at least L.
class KV_SDK_EXPORT KvLog {
public:
    static KvLog* GetInstance();
    // Writes "KvLog::ReleaseInstance" at level 3 and ends this instance; the next
    // GetInstance makes a fresh one (settings read again, "LogReset" honoured).
    static void ReleaseInstance();

    KvLog(const KvLog&) = delete;
    KvLog& operator=(const KvLog&) = delete;

    // False only when the log mutex could not be had (timed out, or abandoned).
    bool Log(const char* message, int level);
    // Composite entries: built only when the configured level is at least the
    // call's level, then written at level 3. False when filtered out.
    bool LogString(const char* message, const char* text, int level);
    bool LogNumber(const char* message, int32_t number, int level);
    bool LogNumbers(const char* message, int32_t first, int32_t second, int level);

    // Moves the debug log to its backup at shutdown, replacing an older backup.
    static void MoveDebugLog();

    // Replaces the configured level at once; returns the previous one.
    int SetLogLevel(int level);
    [[nodiscard]] int GetLogLevel() const { return m_nLevel.load(std::memory_order_relaxed); }

    // Size above which the debug log is moved to its backup before the next entry.
    [[nodiscard]] uint32_t GetSizeLimit() const { return m_nSizeLimit.load(std::memory_order_relaxed); }

private:
    friend class kv::KvLogBatch;
    friend class KvLogTail;

    // The log mutex, made with the instance (null when none could be made).
    static platform::NamedMutex* FileMutex();

    KvLog() = default;
    ~KvLog() = default;

    static KvLog& Storage();
    void Initialise();
    void CreateMutex();
    void WriteEntry(const std::string& line, int level);
    // The stamped line of an entry, as written.
    static std::string MakeLine(const char* message);
    // Writes stamped lines as they stand, under the log mutex; as Log's result.
    bool WriteLines(const std::string& lines);
    void RotateDebugLog();
    bool LogError(const char* message, const char* code, const char* details);

    std::atomic<int> m_nLevel{0};
    std::atomic<uint32_t> m_nSizeLimit{0};
};

// Files of the log, relative to the current directory. One backup serves both
// the size rotation and the move at shutdown, so only one is ever kept.
inline constexpr const char* kDebugLogFile = "KvDebug.log";
inline constexpr const char* kDebugLogBackupFile = "KvDebugLog.bak";
inline constexpr const char* kErrorLogFile = "KvErrLog.log";
// The line of a crash of the agent (platform::CrashReporter), beside the log.
inline constexpr const char* kCrashLogFile = "KvCrash.log";

// Where the log reads "LogLevel", "LogLimit" and "LogReset": the agent's
// settings file (the settings store checks that it names the same file).
inline constexpr const char* kLogSettingsFile = "./kav.ini";
inline constexpr const char* kLogSettingsSection = "Kavlane";
