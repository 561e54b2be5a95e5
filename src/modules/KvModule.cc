/*
 * Keeps a module's version text, plus the use count and locked flag through which calls and an
 * upgrade or shutdown coordinate. Callers enter with WaitAndEnter and leave through
 * AdjustUseCount. The upgrade side takes the entry with TryLock or LockWhenIdle, waits with
 * WaitIdle and reopens it with Unlock. Count and flag change only under m_lock, and lowering the
 * count or unlocking notifies m_changed. Failure records sit under their own mutex, apart from
 * m_lock.
 */
#include "modules/KvModule.h"

#include <chrono>
#include <string>
#include <utility>

#include "log/KvLog.h"
#include "platform/SharedLibrary.h"
#include "platform/CrashScope.h"
#include "sdk/KvModuleExport.h"

namespace kv {

KvModule::KvModule(const char* name) : m_szName(name != nullptr ? name : "") {
    KvLog::GetInstance()->LogString("KvModule::KvModule()", m_szName.c_str(), 3);
    ReadModuleVersion(m_szName.c_str());
}

KvModule::KvModule(const char* name, const char* version) : m_szName(name != nullptr ? name : "") {
    if (version != nullptr) {
        m_szVersion = version;
    }
}

void KvModule::ReadModuleVersion(const char* fileName) {
    KvLog* log = KvLog::GetInstance();
    // Loading runs the module's code too: a crash names it.
    const platform::CrashScope inModule(m_szName.c_str());
    // A failed load or a missing export records the failure and returns with m_szVersion
    // untouched, so GetVersion stays null for a fresh entry.
    const platform::SharedLibrary library = platform::SharedLibrary::OpenByName(fileName != nullptr ? fileName : "");
    if (!library) {
        log->LogString("Unable to load dll", fileName, 3);
        RecordFailure(KvModuleFailure::Kind::kCannotLoad, "cannot load: " + library.Error());
        return;
    }
    log->LogString("Loaded dll", fileName, 3);
    const auto getVersion = library.Resolve<KvGetModuleVersionFn>(kvsdk::kGetModuleVersionExport);
    if (getVersion == nullptr) {
        log->LogString("No GetModuleVersion", fileName, 3);
        RecordFailure(KvModuleFailure::Kind::kMissingExports,
                      std::string("missing exports: ") + kvsdk::kGetModuleVersionExport);
        return;
    }
    // The module may leave the buffer unterminated; the last byte stays 0.
    char buffer[kVersionBufferSize + 1] = {};
    getVersion(buffer);
    std::string version(buffer);
    log->LogString("module:", version.c_str(), 3);
    m_szVersion = std::move(version);
}

int KvModule::AdjustUseCount(bool raise) {
    int result = 0;
    {
        const std::lock_guard guard(m_lock);
        // Worked case: a count of 0 lowered once becomes -1, is put back to 0, and -1 is returned.
        // An unmatched Leave therefore cannot leave the count negative.
        if (raise) {
            result = ++m_nUseCount;
        } else if (--m_nUseCount < 0) {
            m_nUseCount = 0;
            result = -1;
        } else {
            result = m_nUseCount;
        }
    }
    // Shutdown and upgrades wait for the count to drop.
    m_changed.notify_all();
    return result;
}

int KvModule::GetUseCount() const {
    const std::lock_guard guard(m_lock);
    return m_nUseCount;
}

int KvModule::WaitAndEnter() {
    std::unique_lock guard(m_lock);
    // m_nWaiting counts only callers that actually block. The raise after the wait happens under
    // the same lock, so no TryLock can slip in between the unlock and the raise.
    if (m_bLocked) {
        ++m_nWaiting;
        // Sleeps on the condition instead of re-testing in a loop.
        m_changed.wait(guard, [this] { return !m_bLocked; });
        --m_nWaiting;
    }
    return ++m_nUseCount;
}

int KvModule::GetWaitingCount() const {
    const std::lock_guard guard(m_lock);
    return m_nWaiting;
}

bool KvModule::IsLocked() const {
    const std::lock_guard guard(m_lock);
    return m_bLocked;
}

bool KvModule::TryLock() {
    const std::lock_guard guard(m_lock);
    // Fails instead of waiting. A count above 0 means a call is inside the module.
    if (m_bLocked || m_nUseCount != 0) {
        return false;
    }
    m_bLocked = true;
    return true;
}

void KvModule::LockWhenIdle() {
    std::unique_lock guard(m_lock);
    // Unlike TryLock, this blocks until woken by AdjustUseCount or Unlock. It sets the flag while
    // still holding m_lock.
    m_changed.wait(guard, [this] { return !m_bLocked && m_nUseCount == 0; });
    m_bLocked = true;
}

bool KvModule::Unlock() {
    {
        const std::lock_guard guard(m_lock);
        if (!m_bLocked) {
            return false;
        }
        m_bLocked = false;
    }
    m_changed.notify_all();
    return true;
}

bool KvModule::WaitIdle(std::uint32_t timeoutMs) {
    std::unique_lock guard(m_lock);
    // Returns the predicate's value at the end, so a count that reached 0 as time ran out still
    // gives true. Nothing is locked here, so new calls may enter afterwards.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_nUseCount == 0; });
}

void KvModule::RecordFailure(KvModuleFailure::Kind kind, std::string reason) {
    KvModuleFailure failure;
    failure.kind = kind;
    failure.reason = std::move(reason);
    failure.when = std::chrono::system_clock::now();
    const std::lock_guard guard(m_failureLock);
    m_lastFailure = std::move(failure);
}

void KvModule::RecordCall() {
    const std::lock_guard guard(m_failureLock);
    // With no failure recorded there is nothing to mark. calledSince tells the status page that a
    // call ran to its end after that failure.
    if (m_lastFailure) {
        m_lastFailure->calledSince = true;
    }
}

std::optional<KvModuleFailure> KvModule::GetLastFailure() const {
    const std::lock_guard guard(m_failureLock);
    return m_lastFailure;
}

}  // namespace kv
