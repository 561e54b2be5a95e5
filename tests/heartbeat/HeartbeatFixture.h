#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/KvActivityRecord.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "heartbeat/KvDeviceMessageHandler.h"
#include "heartbeat/KvExtensionCaller.h"
#include "heartbeat/KvHeartbeat.h"
#include "heartbeat/KvHeartbeatState.h"
#include "modules/KvModuleTable.h"
#include "support/LiveBrokerFixture.h"
#include "support/TempDir.h"

namespace kvtest {

// The heartbeat's services as the application wires them, against the
// reference broker run for each test: the device loaded from a kav.ini that
// points at the broker, the module table listing the recording stand-ins of
// the message modules, an extension caller that counts its clients, and one
// activity record for the heartbeat and its message handler. A test sees what
// the handler and heartbeat hand on by setting the m_on... functions before
// it runs them.
class HeartbeatFixture : public LiveBrokerFixture {
protected:
    static constexpr const char* kUid = "10.1.2.3-001122334455-0";
    static constexpr const char* kModules =
        "KvTransferModule.dll;KvShareModule.dll;KvJyModule.dll;KvDiagnosticModule.dll;KvNoDeallocModule.dll;";

    void SetUp() override {
        LiveBrokerFixture::SetUp();
        Configure("");
    }

    void TearDown() override {
        m_heartbeat.Terminate();
        EXPECT_TRUE(m_heartbeat.WaitStopped(std::chrono::seconds(20)));
        EXPECT_TRUE(m_extensions.WaitIdle(std::chrono::seconds(20)));
        LiveBrokerFixture::TearDown();
    }

    // kav.ini for the broker (BrokerPort is its plain port unless extra
    // gives one first), then the device and module table loaded from it.
    void Configure(const std::string& extra, const std::string& deviceSid = "None") {
        WriteSettings(extra + "BrokerIP=127.0.0.1\nBrokerPort=" + std::to_string(m_broker->PlainPort()) +
                      "\nBrokerSecurePort=" + std::to_string(m_broker->SecurePort()) + "\nDeviceUID=" + kUid +
                      "\nDeviceSID=" + deviceSid + "\nAppPort=8123\njyport=9000\nModules=" + kModules + "\n");
        ASSERT_EQ(Device().LoadConfiguration(), 0);
        m_modules.Load("$Revision: 1.160 $");
        ASSERT_EQ(m_address.Init(), 0);
    }

    // The queries of the status reports the broker received, in order.
    [[nodiscard]] std::vector<std::string> Reports() const {
        std::vector<std::string> lines;
        std::istringstream in(m_broker->Admin("/admin/reports"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The lines that a message module noted, once every call has ended.
    [[nodiscard]] std::vector<std::string> ModuleCalls(const std::string& module) {
        EXPECT_TRUE(m_extensions.WaitIdle(std::chrono::seconds(20)));
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(module + ".calls"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Whether kav.ini holds the key at all.
    [[nodiscard]] static bool Stored(const std::string& key) {
        return ReadFile("kav.ini").find("\n" + key + "=") != std::string::npos;
    }

    [[nodiscard]] int Clients() {
        std::lock_guard lock(m_countLock);
        return m_clients;
    }

    [[nodiscard]] std::string Setting(const std::string& key) {
        const KvSettingText value(KvSettings::Instance()->GetSetting(key.c_str()));
        return value ? value.get() : "";
    }

    std::mutex m_countLock;
    int m_clients = 0;

    std::function<void(const char* message, int length)> m_onExit;
    std::function<void(const char* tag, const char* identity, const char* result, bool socks)> m_onProxyReport;
    std::function<void()> m_onResume;

    KvDataLock m_dataLock;
    KvActivityRecord m_activity;
    kv::KvHeartbeatState m_state;
    KvBrokerAddress m_address;
    kv::KvExtensionCaller m_extensions{m_modules, m_device, &m_dataLock,
                                       kv::KvExtensionCaller::Hooks{[this](bool raise) -> std::optional<std::uint32_t> {
                                                                        std::lock_guard lock(m_countLock);
                                                                        m_clients += raise ? 1 : -1;
                                                                        return static_cast<std::uint32_t>(m_clients);
                                                                    },
                                                                    {}}};
    kv::KvDeviceMessageHandler m_handler{
        m_state,
        m_device,
        m_transport,
        m_address,
        m_extensions,
        &m_activity,
        kv::KvDeviceMessageHandler::Hooks{
            [this](const char* message, int length) {
                if (m_onExit) {
                    m_onExit(message, length);
                }
            },
            [this](const char* tag, const char* identity, const char* result, bool socks) {
                if (m_onProxyReport) {
                    m_onProxyReport(tag, identity, result, socks);
                }
            }}};
    kv::KvHeartbeat m_heartbeat{m_state, m_device, m_transport, m_address, m_handler, &m_activity, [this] {
                                    if (m_onResume) {
                                        m_onResume();
                                    }
                                }};
};

}  // namespace kvtest
