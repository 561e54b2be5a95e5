#pragma once

#include <string>

#include <gtest/gtest.h>

#include "log/KvLog.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace kvtest {

// For in-process tests of the SDK that need a work folder and the debug log
// but send no requests (TransportFixture is for those). Each test runs in a
// fresh work folder holding its own kav.ini, with the log re-read at the
// level the test asks for.
class SdkTestFixture : public testing::Test {
protected:
    void SetUp() override { UseLogLevel(3); }

    // Rewrites kav.ini with LogLevel and extra lines of section Kavlane, has
    // the log read it and starts from an empty debug log.
    void WriteSettings(int logLevel, const std::string& extraLines = {}) {
        m_workDir.WriteSettings("LogLevel=" + std::to_string(logLevel) + "\n" + extraLines);
        m_workDir.RestartLog();
    }
    void UseLogLevel(int level) { WriteSettings(level); }

    [[nodiscard]] static std::string ReadLog() { return ReadFile(kDebugLogFile); }

    // Number of lines of the debug log that contain text.
    [[nodiscard]] static int CountLogLines(const std::string& text) { return CountLinesWith(ReadLog(), text); }

    ScopedWorkDir m_workDir;
};

}  // namespace kvtest
