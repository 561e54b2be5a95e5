#pragma once

// The network utility that carries the agent's broker requests. For now it
// holds the shutdown step that moves the debug log aside.
class KvNetUtil {
public:
    // Moves "KvDebug.log" to "KvDebugLog.bak", replacing an older backup.
    static void MoveDebugLog();
};

inline constexpr const char* kShutdownLogBackupFile = "KvDebugLog.bak";
