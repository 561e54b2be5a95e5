#pragma once

#include <string>

#include <gtest/gtest.h>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "net/KvNetUtil.h"
#include "net/KvTransportConfig.h"
#include "support/Environment.h"
#include "support/TempDir.h"

namespace kvtest {

// Each test runs in a fresh working directory with its own kav.ini, a log at
// level 4, no proxy variables, the transport's defaults, and the process-wide
// device as the transport's device with its proxy switched off.
class TransportFixture : public testing::Test {
protected:
    void SetUp() override {
        m_environment.UnsetAll();
        WriteSettings("");
        SetTransportDevice(KvDevice::Global());
        ResetDevice();
        KvTransportConfig::Reset();
    }

    void TearDown() override {
        m_environment.UnsetAll();
        ResetDevice();
        KvTransportConfig::Reset();
        // Back to the plain agent text for the tests that follow in this process.
        WriteSettings("");
        InitUserAgent();
    }

    static void ResetDevice() {
        KvDevice& device = KvDevice::Global();
        device.InitProxyVars();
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
    [[nodiscard]] static int LogCount(const std::string& text) {
        const std::string log = Log();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    EnvironmentGuard m_environment{kProxyVariables};
    ScopedWorkDir m_dir;
};

}  // namespace kvtest
