#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device/KvModuleList.h"

namespace kv {

// One entry of the module table: a module's library file name, its version,
// the number of its calls in progress and the locked flag by which an upgrade
// or shutdown keeps new calls out. Callers and the upgrade path share an
// entry across threads; one mutex makes a caller's test-and-raise and the
// upgrade's try-lock exclude each other.
class KvModule {
public:
    static constexpr std::size_t kVersionBufferSize = 32;

    // Reads the version from the library of that name (bare-name search).
    explicit KvModule(const char* name);
    // Takes both texts as given; loads nothing. version may be null.
    KvModule(const char* name, const char* version);
    KvModule(const KvModule&) = delete;
    KvModule& operator=(const KvModule&) = delete;

    [[nodiscard]] const std::string& GetName() const { return m_szName; }
    // Null when the library could not be read.
    [[nodiscard]] const char* GetVersion() const { return m_szVersion ? m_szVersion->c_str() : nullptr; }

    // Loads the library by its bare name and replaces the version with what
    // its GetModuleVersion writes; the version stays as it was otherwise.
    void ReadModuleVersion(const char* fileName);

    // Raise: add 1 and return the new count. Lower: subtract 1; a result
    // below 0 is held at 0 and reported as -1.
    int AdjustUseCount(bool raise);
    [[nodiscard]] int GetUseCount() const;

    // Waits until the entry is unlocked, then raises the use count, in one
    // step with respect to TryLock. Returns the new count.
    int WaitAndEnter();
    // Lowers the use count after a call.
    void Leave() { AdjustUseCount(false); }

    // Callers waiting in WaitAndEnter for the entry to be unlocked.
    [[nodiscard]] int GetWaitingCount() const;

    [[nodiscard]] bool IsLocked() const;
    // False when already locked or while calls run; otherwise locks.
    bool TryLock();
    // Waits until no call runs and the entry is unlocked, then locks it.
    void LockWhenIdle();
    // False when not locked; otherwise unlocks.
    bool Unlock();
    // Waits up to timeoutMs for the use count to reach 0; true when it did.
    bool WaitIdle(std::uint32_t timeoutMs);

    // Keeps why the module could not be used, stamped with the time now, in
    // place of an earlier failure; the status page shows it.
    void RecordFailure(KvModuleFailure::Kind kind, std::string reason);
    // A call of the module ran to its end.
    void RecordCall();
    [[nodiscard]] std::optional<KvModuleFailure> GetLastFailure() const;

private:
    std::string m_szName;
    std::optional<std::string> m_szVersion;

    mutable std::mutex m_lock;  // guards the count and the flag
    std::condition_variable m_changed;
    std::int32_t m_nUseCount = 0;
    bool m_bLocked = false;
    int m_nWaiting = 0;

    // Written by the threads that call the module, read by the status page.
    mutable std::mutex m_failureLock;
    std::optional<KvModuleFailure> m_lastFailure;
};

}  // namespace kv
