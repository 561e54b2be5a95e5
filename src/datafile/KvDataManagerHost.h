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

// Where the process's data manager lives: the application makes one host
// with the shared data lock and the folder of the record files, and hands it
// to start-up's tidy-up, the transfer resume and the main window. The manager
// is made on first use and let go by Destroy, so the next use opens the files
// anew (the transfer resume relies on that to see what modules wrote).
class KvDataManagerHost {
public:
    // lock must outlive the host; a relative folder is taken from the current
    // directory at each opening.
    KvDataManagerHost(KvDataLock& lock, std::filesystem::path folder);
    // Lets the manager go; a caller still holding it keeps it until it lets
    // go too.
    ~KvDataManagerHost();
    KvDataManagerHost(const KvDataManagerHost&) = delete;
    KvDataManagerHost& operator=(const KvDataManagerHost&) = delete;

    // The manager, made now if there is none. Holding the pointer keeps it
    // alive across a Destroy.
    [[nodiscard]] std::shared_ptr<KvDataManager> Get();
    // Lets the manager go; the next Get opens the files anew.
    void Destroy();

private:
    KvDataLock& m_lock;
    const std::filesystem::path m_folder;
    std::mutex m_mutex;  // guards m_manager: the main and heartbeat threads both reach it
    std::shared_ptr<KvDataManager> m_manager;
};

}  // namespace kv
