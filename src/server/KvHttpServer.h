#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/ThreadCache.h"
#include "platform/WindowMessages.h"
#include "sdk/tagREQUEST.h"
#include "server/KvClientCount.h"
#include "server/KvOwnerNotifier.h"
#include "server/KvRequestOriginPolicy.h"

class KvDevice;

// The server's stop event as the request records carry it.
struct KvStopEvent {
    std::shared_ptr<platform::Event> event;
};

namespace kv {

class KvModuleTable;
class KvRouter;

// The agent's local web server: finds a free port and tells its owner, accepts
// connections on a listen thread and serves each on a client thread of its
// own: files from the web root, and requests that name a listed module
// through the router.
class KvHttpServer {
public:
    static constexpr std::size_t kWebRootSize = 260;
    static constexpr int kSocketTimeoutSeconds = 30;

    // Called with the port bound, before the server listens on it, so that
    // the port is known wherever it must be by the first connection.
    using PortBound = std::function<void(uint16_t port)>;

    // Every argument must outlive the server. The shared data lock reaches a
    // request record through the module call, the one step that hands it on.
    KvHttpServer(KvDevice& device, const KvModuleTable& modules, const KvRouter& router, PortBound portBound = {});
    // Stops the server; its client threads end before its members go (the
    // thread cache, destroyed first, waits for them).
    ~KvHttpServer();

    KvHttpServer(const KvHttpServer&) = delete;
    KvHttpServer& operator=(const KvHttpServer&) = delete;

    // 1 when the server listens and its listen thread runs, 0 otherwise.
    int StartHTTP(platform::WindowHandle owner, uint32_t notifyMessage, uint16_t port, const char* webRoot);
    void StopServer();

    // The client threads at work, and the device-message module calls the
    // application counts in. The log shows the count, and a stop waits for
    // it to fall to none, when the log level was 4 at start.
    [[nodiscard]] KvClientCount& Clients() { return m_clients; }
    [[nodiscard]] bool CountingClients() const { return m_serverLogLevel.load() == 4; }

    [[nodiscard]] const KvOwnerNotifier& Owner() const { return m_owner; }

    [[nodiscard]] uint16_t GetBoundPort() const { return m_boundPort.load(); }
    [[nodiscard]] bool IsRunning() const { return m_listenThread.Joinable(); }

    // Threads kept for the next connection; none while the server is stopped.
    [[nodiscard]] std::size_t IdleClientThreads() const { return m_clientThreads.IdleCount(); }

private:
    // A connection as the listen thread hands it to a client thread.
    struct Accepted {
        platform::SocketHandle socket;
        uint32_t acceptTicks;
        platform::WindowHandle owner;
        std::shared_ptr<const std::string> webRoot;
        char peerAddress[kPeerAddressSize];
    };

    int BindInPortRange(platform::SocketHandle socket, uint16_t firstPort, bool firstPass);
    void SetListenerOptions(platform::SocketHandle listener);
    void ListenThread();
    void ClientThread(const Accepted& accepted);

    KvDevice& m_device;
    const KvModuleTable& m_modules;
    const KvRouter& m_router;
    const PortBound m_portBound;
    // Which requests pages that are not the agent's own may make.
    const KvRequestOriginPolicy m_originPolicy;

    KvOwnerNotifier m_owner;
    mutable std::mutex m_lock;  // guards the web root
    // Replaced whole by StartHTTP, so a client thread keeps the one it began with.
    std::shared_ptr<const std::string> m_webRoot = std::make_shared<const std::string>();
    // Whether accepted sockets take the linger and receive time-out options
    // from the listening socket, so that they need no calls of their own.
    std::atomic<bool> m_listenerOptionsSet{false};

    KvStopEvent m_stop;
    std::shared_ptr<platform::Event> m_listenEnded;
    std::atomic<platform::SocketHandle> m_listenSocket{platform::kInvalidSocket};
    std::atomic<uint16_t> m_boundPort{0};
    platform::Thread m_listenThread;
    std::atomic<int> m_serverLogLevel{0};

    KvClientCount m_clients;

    // Client threads that outlive their connection to serve the next one.
    // Declared last, so destroyed first: its destructor waits for its threads.
    platform::ThreadCache m_clientThreads;
};

}  // namespace kv
