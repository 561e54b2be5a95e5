#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string>

namespace kv {

// Entries that one thread writes in a row, written to the debug log together:
// one wait for the log mutex, one open, one write, one close, instead of one
// of each per entry. Each entry is tested against the configured level and
// stamped as it is added, by the rules of KvLog's plain and composite entries,
// so the lines are those the entries would have made one by one; only
// another thread's line can no longer fall between them.
class KvLogBatch {
public:
    KvLogBatch() = default;
    // Whatever was not written yet is written.
    ~KvLogBatch();
    KvLogBatch(const KvLogBatch&) = delete;
    KvLogBatch& operator=(const KvLogBatch&) = delete;

    void Log(const char* message, int level);
    void LogString(const char* message, const char* text, int level);
    void LogNumber(const char* message, int32_t number, int level);

    // Writes the entries added so far and forgets them. False when the log
    // mutex could not be had (the entries are then dropped, as KvLog::Log
    // drops one).
    bool Write();

private:
    std::string m_lines;  // stamped lines, each ending in a line feed
};

}  // namespace kv
