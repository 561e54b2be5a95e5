#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WindowMessages.h"

namespace platform {

class ThreadQueue;
class LocalWindow;

// The process-wide table of window handles: the windows of this process, and
// the windows of other processes that Find has handed out, each known by the
// path of its socket. Handles are never reused.
class WindowRegistry {
public:
    [[nodiscard]] static WindowRegistry& Instance();

    WindowRegistry(const WindowRegistry&) = delete;
    WindowRegistry& operator=(const WindowRegistry&) = delete;

    [[nodiscard]] WindowHandle NewHandle();
    void Insert(WindowHandle handle, std::shared_ptr<LocalWindow> window);
    void Erase(WindowHandle handle);
    [[nodiscard]] std::shared_ptr<LocalWindow> Local(WindowHandle handle) const;
    [[nodiscard]] WindowHandle FindLocal(std::string_view className, std::string_view title) const;

    // Removes and returns the windows whose messages go to queue.
    [[nodiscard]] std::vector<std::shared_ptr<LocalWindow>> TakeWindowsOf(const ThreadQueue* queue);

    // The handle of another process's window, the same for the same socket.
    [[nodiscard]] WindowHandle RemoteHandle(const std::string& socketPath);
    // The socket path of a remote handle; empty for any other handle.
    [[nodiscard]] std::string RemotePath(WindowHandle handle) const;

private:
    WindowRegistry();
    void ForgetAfterFork();

    mutable std::mutex m_mutex;
    std::uintptr_t m_nextHandle = 0x1000;
    std::map<WindowHandle, std::shared_ptr<LocalWindow>> m_local;
    std::map<WindowHandle, std::string> m_remote;
    std::map<std::string, WindowHandle, std::less<>> m_remoteByPath;
};

}  // namespace platform
