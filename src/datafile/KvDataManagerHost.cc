#include "datafile/KvDataManagerHost.h"

#include <stdexcept>
#include <utility>

#include "datafile/KvDataManager.h"

namespace kv {
namespace {

// The registered host. Its mutex is held while the host is used through it,
// so a host that ends waits for those uses and is never reached afterwards.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

KvDataManagerHost*& Registered() {
    static KvDataManagerHost* host = nullptr;
    return host;
}

}  // namespace

KvDataManagerHost::KvDataManagerHost(KvDataLock& lock, std::filesystem::path folder)
    : m_lock(lock), m_folder(std::move(folder)) {
    std::lock_guard guard(RegistryMutex());
    if (Registered() != nullptr) {
        throw std::logic_error("KvDataManagerHost: another host is registered");
    }
    Registered() = this;
}

KvDataManagerHost::~KvDataManagerHost() {
    {
        std::lock_guard guard(RegistryMutex());
        if (Registered() == this) {
            Registered() = nullptr;
        }
    }
    Destroy();
}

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

std::shared_ptr<KvDataManager> KvDataManagerHost::GetRegisteredManager() {
    std::lock_guard guard(RegistryMutex());
    return Registered() != nullptr ? Registered()->Get() : nullptr;
}

void KvDataManagerHost::DestroyRegisteredManager() {
    std::lock_guard guard(RegistryMutex());
    if (Registered() != nullptr) {
        Registered()->Destroy();
    }
}

}  // namespace kv
