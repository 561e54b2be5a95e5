#pragma once

// The network utility that carries the agent's broker requests, and the
// process-level helpers that go with it.
class KvNetUtil {
public:
    // Moves "KvDebug.log" to "KvDebugLog.bak", replacing an older backup.
    static void MoveDebugLog();

    // Makes sure the current directory holds kav.ini: if it does not, the
    // folder of the running KvServer executable becomes the current directory.
    // False when neither works.
    static bool CheckWorkingDirectory();

    // Base64 of length bytes into output (outputSize bytes). The needed length,
    // ((length + 2) / 3) * 4, is stored in *encodedLength when given. Returns 0,
    // or -2 (nothing written) when the output is too small. A terminator is
    // written only when the output has room for it.
    static int Encode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
                        unsigned int* encodedLength = nullptr);
};

inline constexpr const char* kShutdownLogBackupFile = "KvDebugLog.bak";
