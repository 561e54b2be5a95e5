#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "device/KvDevice.h"
#include "device/KvSystemProxy.h"
#include "log/KvLog.h"
#include "modules/KvModuleTable.h"
#include "net/KvTransport.h"
#include "net/KvTransportConfig.h"
#include "sdk/KvNetUtil.h"
#include "support/Environment.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace kvtest {

// For in-process tests of requests sent through the transport or KvNetUtil
// when no broker is needed (LiveBrokerFixture adds one). Each test runs in a
// fresh work folder with its own kav.ini, a log at level 4, no proxy
// variables, the transport's defaults, and a transport of its own (installed
// for the SDK's KvNetUtil) whose device has its proxy switched off.
class TransportFixture : public testing::Test {
protected:
    void SetUp() override {
        m_environment.UnsetAll();
        WriteSettings("");
        kv::KvTransport::Install(&m_transport);
        ResetDevice();
    }

    void TearDown() override {
        kv::KvTransport::Install(nullptr);
        KvLog::ReleaseInstance();
    }

    void ResetDevice() {
        KvDevice& device = m_device;
        device.InitProxyVars(KvSystemProxy{});
        device.SetProxyEnabled(false);
        device.SetProxyIsSocks(false);
        device.SetProxyCredentialsNeeded(false);
        device.SetProxyIdentity("");
    }

    // Rewrites kav.ini (LogLevel 4 and extra lines), re-reads the log level
    // and starts from an empty debug log.
    static void WriteSettings(const std::string& extraLines) {
        ScopedWorkDir::WriteSettings("LogLevel=4\n" + extraLines);
        ScopedWorkDir::RestartLog();
    }

    [[nodiscard]] static std::string Log() { return ReadFile(kDebugLogFile); }
    [[nodiscard]] static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
    // Occurrences of text in the debug log.
    [[nodiscard]] static int LogCount(const std::string& text) { return CountOccurrences(Log(), text); }

    // Shorter limits or other TLS library names for this test's requests.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds receive) {
        kv::KvTransportConfig config = m_transport.GetConfig();
        config.SetTimeouts(connect, receive);
        m_transport.SetConfig(config);
    }
    void SetLibraryNames(const std::string& ssl, const std::string& crypto) {
        kv::KvTransportConfig config = m_transport.GetConfig();
        config.SetLibraryNames(ssl, crypto);
        m_transport.SetConfig(config);
    }

    [[nodiscard]] KvDevice& Device() { return m_device; }
    [[nodiscard]] kv::KvTransport& Transport() { return m_transport; }

    ScopedWorkDir m_dir;
    // Loaded by the tests that need it (the router's and the heartbeat's).
    kv::KvModuleTable m_modules;
    KvDevice m_device{&m_modules};
    kv::KvTransport m_transport{&m_device};
    EnvironmentGuard m_environment{kProxyVariables};
};

}  // namespace kvtest
