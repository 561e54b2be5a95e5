#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <filesystem>
#include <memory>
#include <mutex>

#include "device/KvDataLock.h"

namespace kv {

class KvDataManager;

// Where the process's data manager lives. The application makes one host
// with the shared data lock and the folder of the record files; while the
// host lives, KvDataManager::GetInstance and DestroyInstance reach it. The
// manager is made on first use and let go by Destroy, so the next use opens
// the files anew (the transfer resume relies on that to see what modules
// wrote). One host at a time.
class KvDataManagerHost {
public:
    // lock must outlive the host; a relative folder is taken from the current
    // directory at each opening. Throws std::logic_error when another host
    // is registered.
    KvDataManagerHost(KvDataLock& lock, std::filesystem::path folder);
    // Unregisters and lets the manager go; a caller still holding it keeps it
    // until it lets go too.
    ~KvDataManagerHost();
    KvDataManagerHost(const KvDataManagerHost&) = delete;
    KvDataManagerHost& operator=(const KvDataManagerHost&) = delete;

    [[nodiscard]] std::shared_ptr<KvDataManager> Get();
    void Destroy();

    // The registered host's Get and Destroy; null and nothing without a host.
    [[nodiscard]] static std::shared_ptr<KvDataManager> GetRegisteredManager();
    static void DestroyRegisteredManager();

private:
    KvDataLock& m_lock;
    const std::filesystem::path m_folder;
    std::mutex m_mutex;  // guards m_manager: the main and heartbeat threads both reach it
    std::shared_ptr<KvDataManager> m_manager;
};

}  // namespace kv
