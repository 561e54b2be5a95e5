#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "net/KvTransport.h"
#include "server/KvHttpServer.h"

namespace kvtest {

// The agent's local web server, run in the test process on a port the system
// chooses, without an owner window, with a device, an empty module table and
// a router of its own. Every use of the server's own interface in the server
// tests is here.
class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer() { Stop(); }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // True once the server listens and its listen thread runs.
    bool Start(const std::filesystem::path& webRoot) {
        return Server().StartHTTP(nullptr, 0, 0, webRoot.string().c_str()) == 1;
    }
    void Stop() { Server().StopServer(); }
    [[nodiscard]] bool Running() const { return Server().IsRunning(); }
    [[nodiscard]] uint16_t Port() const { return Server().GetBoundPort(); }

    // Client threads at work, as the server counts them.
    [[nodiscard]] uint32_t ClientCount() const { return Server().Clients().Current(); }

    // Client threads waiting for the next connection.
    [[nodiscard]] std::size_t IdleThreads() const { return Server().IdleClientThreads(); }

    [[nodiscard]] KvDevice& Device() { return m_device; }

private:
    [[nodiscard]] kv::KvHttpServer& Server() const { return *m_server; }

    KvDevice m_device;
    kv::KvModuleTable m_modules;
    KvDataLock m_dataLock;
    kv::KvTransport m_transport{&m_device};
    const kv::KvRouter m_router{m_device, m_modules, m_transport, nullptr, &m_dataLock, {}};
    // Destroyed first: it waits for its client threads, which use the rest.
    const std::unique_ptr<kv::KvHttpServer> m_server =
        std::make_unique<kv::KvHttpServer>(m_device, m_modules, m_router);
};

}  // namespace kvtest
