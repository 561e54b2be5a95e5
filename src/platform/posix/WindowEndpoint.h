#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/WindowMessages.h"

namespace platform {

// The presence of a window in the user's runtime folder, where other
// processes find it and post to it. A published window has two entries:
//   window.<pid>.<nonce>.<id>.sock  a datagram socket, read by a thread of the endpoint
//   window.<pid>.<nonce>.<id>.info  its class name and title, NUL-terminated each
// The socket is bound before the info entry appears (by rename), and the info
// entry goes first when the window is withdrawn. The nonce is random for each
// process, so a recycled pid never takes over the entries of a dead process.
// Entries of processes that have ended are removed by whoever finds them.
class WindowEndpoint {
public:
    // Called on the endpoint's thread for each message from another process.
    using Receiver = std::function<void(uint32_t message, WPARAM wParam, LPARAM lParam)>;
    using Matcher = std::function<bool(const std::string& className, const std::string& title)>;

    // Publishes a window; null when the runtime folder cannot be used.
    [[nodiscard]] static std::unique_ptr<WindowEndpoint> Publish(const std::string& className, const std::string& title,
                                                                 Receiver receiver);

    // Withdraws the entries, then stops the thread.
    ~WindowEndpoint();
    WindowEndpoint(const WindowEndpoint&) = delete;
    WindowEndpoint& operator=(const WindowEndpoint&) = delete;

    // The socket path of a live window of another process that matches; empty
    // when there is none. Dead processes' entries met on the way are removed.
    [[nodiscard]] static std::string FindPublished(const Matcher& matches);

    // True while a process that is alive listens on the socket.
    [[nodiscard]] static bool IsLive(const std::string& socketPath);

    // Delivers a message to the window listening on the socket.
    [[nodiscard]] static bool PostTo(const std::string& socketPath, uint32_t message, WPARAM wParam, LPARAM lParam);

private:
    WindowEndpoint(UniqueFd socket, UniqueFd stop, std::string socketPath, std::string infoPath, Receiver receiver);
    void Receive();

    UniqueFd m_socket;
    UniqueFd m_stop;  // eventfd that ends the thread
    const std::string m_socketPath;
    const std::string m_infoPath;
    const Receiver m_receiver;
    std::thread m_thread;
};

}  // namespace platform
