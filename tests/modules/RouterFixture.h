#pragma once

// The router with the test modules listed (kModules), a device logged in,
// and one request at a time through a connection of the test's own.
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "net/KvTransport.h"
#include "platform/Event.h"
#include "server/KvFileServer.h"

namespace kvtest {

inline constexpr const char* kModules =
    "Modules=KvRecordingModule.dll;KvBytesSentModule.dll;KvNoExportModule.dll;KvDiagnosticModule.dll;"
    "KvMissingModule.dll;KvOtherSdkModule.dll;\n";

// The modules are called from where they were built, as from a web root.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_work.WriteSettings(kModules);
        m_modules.Load("$Revision: 1.160 $");
        // Logged in: every module may run (the offline rules have tests of their own).
        m_device.SetOnlineState(true);
    }

    // One routed request; what the browser receives once the connection closes.
    std::string Call(const std::filesystem::path& folder, const std::string& module, const char* query,
                     const std::string& peer = "127.0.0.1") {
        Connection connection;
        Request request(connection, folder / module, module, query, peer);
        m_router.RunDll(request.Get(), kv::SendBuffer);
        connection.CloseAgent();
        return connection.ReadAll();
    }

    kv::KvModule& Entry(const char* name) {
        kv::KvModule* entry = m_modules.FindModule(name);
        if (entry == nullptr) {
            throw std::runtime_error(std::string("not listed: ") + name);
        }
        return *entry;
    }

    static std::string Address(const void* object) {
        std::ostringstream text;
        text << object;
        return text.str();
    }

    kvtest::ScopedWorkDir m_work;
    kv::KvModuleTable m_modules;
    KvDevice m_device{&m_modules};
    KvDataLock m_dataLock;
    const std::shared_ptr<platform::Event> m_sslWait = platform::Event::Create(true, true);
    std::string m_help;
    kv::KvTransport m_transport{&m_device};
    const kv::KvRouter m_router{
        m_device,  m_modules,   m_transport,
        m_sslWait, &m_dataLock, kv::KvRouter::Hooks{[this](const char* answer) { m_help = answer; }, {}, {}, {}}};
};

}  // namespace kvtest
