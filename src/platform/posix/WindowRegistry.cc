#include "platform/posix/WindowRegistry.h"

#include <pthread.h>

#include "platform/posix/LocalWindow.h"

namespace platform {

WindowRegistry& WindowRegistry::Instance() {
    static WindowRegistry* registry = new WindowRegistry;  // never destroyed: thread ends may use it at exit
    return *registry;
}

WindowRegistry::WindowRegistry() {
    // A forked child must not wait for a lock held by a thread it does not
    // have, nor believe it owns its parent's windows: the table is locked
    // across fork and the child starts without local windows.
    pthread_atfork([] { Instance().m_mutex.lock(); }, [] { Instance().m_mutex.unlock(); },
                   [] {
                       Instance().m_mutex.unlock();
                       Instance().ForgetAfterFork();
                   });
}

void WindowRegistry::ForgetAfterFork() {
    std::lock_guard lock(m_mutex);
    // The parent's windows are left alive but unreachable: destroying them
    // here would join receiving threads that the child does not have.
    (void)new std::map<WindowHandle, std::shared_ptr<LocalWindow>>(std::move(m_local));
    m_local.clear();
}

WindowHandle WindowRegistry::NewHandle() {
    std::lock_guard lock(m_mutex);
    m_nextHandle += 4;
    return reinterpret_cast<WindowHandle>(m_nextHandle);
}

void WindowRegistry::Insert(WindowHandle handle, std::shared_ptr<LocalWindow> window) {
    std::lock_guard lock(m_mutex);
    m_local[handle] = std::move(window);
}

void WindowRegistry::Erase(WindowHandle handle) {
    std::shared_ptr<LocalWindow> removed;  // ends outside the lock: its end withdraws the window
    std::lock_guard lock(m_mutex);
    if (auto found = m_local.find(handle); found != m_local.end()) {
        removed = std::move(found->second);
        m_local.erase(found);
    }
}

std::shared_ptr<LocalWindow> WindowRegistry::Local(WindowHandle handle) const {
    std::lock_guard lock(m_mutex);
    auto found = m_local.find(handle);
    return found != m_local.end() ? found->second : nullptr;
}

WindowHandle WindowRegistry::FindLocal(std::string_view className, std::string_view title) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, window] : m_local) {
        if (window->Matches(className, title)) {
            return handle;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<LocalWindow>> WindowRegistry::TakeWindowsOf(const ThreadQueue* queue) {
    std::vector<std::shared_ptr<LocalWindow>> taken;
    std::lock_guard lock(m_mutex);
    for (auto it = m_local.begin(); it != m_local.end();) {
        if (it->second->Queue() == queue) {
            taken.push_back(std::move(it->second));
            it = m_local.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

WindowHandle WindowRegistry::RemoteHandle(const std::string& socketPath) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_remoteByPath.find(socketPath); found != m_remoteByPath.end()) {
        return found->second;
    }
    m_nextHandle += 4;
    auto handle = reinterpret_cast<WindowHandle>(m_nextHandle);
    m_remote[handle] = socketPath;
    m_remoteByPath[socketPath] = handle;
    return handle;
}

std::string WindowRegistry::RemotePath(WindowHandle handle) const {
    std::lock_guard lock(m_mutex);
    auto found = m_remote.find(handle);
    return found != m_remote.end() ? found->second : std::string();
}

}  // namespace platform
