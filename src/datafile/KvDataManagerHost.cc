#include "datafile/KvDataManagerHost.h"

#include <utility>

#include "datafile/KvDataManager.h"

namespace kv {

KvDataManagerHost::KvDataManagerHost(KvDataLock& lock, std::filesystem::path folder)
    : m_lock(lock), m_folder(std::move(folder)) {}

KvDataManagerHost::~KvDataManagerHost() { Destroy(); }

std::shared_ptr<KvDataManager> KvDataManagerHost::Get() {
    std::lock_guard guard(m_mutex);
    if (!m_manager) {
        m_manager = std::make_shared<KvDataManager>(m_lock, m_folder);
    }
    return m_manager;
}

void KvDataManagerHost::Destroy() {
    std::shared_ptr<KvDataManager> ending;
    {
        std::lock_guard guard(m_mutex);
        ending = std::move(m_manager);
    }
    // The files close here, outside the host's mutex, unless a caller still holds the manager.
}

}  // namespace kv
