// Module answers to a browser that has gone: on Linux the connection's end
// refuses the first send at once (EPIPE), which a connection over TCP would
// only do some sends later.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "RouterFixture.h"
#include "log/KvLog.h"
#include "server/KvFileServer.h"

using namespace kv;

namespace {

using kvtest::Connection;
using kvtest::kTestModuleDir;
using kvtest::ReadFile;
using kvtest::Request;
using kvtest::RouterTest;

}  // namespace

// Module answers leave through the sender the server hands in, with its
// trace entries and, when the browser has gone, its failure entries.
TEST_F(RouterTest, AnswersGoOutThroughTheSenderGiven) {
    const int previous = KvLog::GetInstance()->SetLogLevel(4);
    EXPECT_EQ(Call(kTestModuleDir, "KvBytesSentModule.dll", ""), "0123456789");

    Connection gone;
    gone.StopReading();
    Request request(gone, kTestModuleDir / "KvBytesSentModule.dll", "KvBytesSentModule.dll", "");
    m_router.RunDll(request.Get(), SendBuffer);
    KvLog::GetInstance()->SetLogLevel(previous);

    const std::string log = ReadFile("KvDebug.log");
    const std::string path = (kTestModuleDir / "KvBytesSentModule.dll").string();
    EXPECT_NE(log.find("SendBuffer====>:: " + path + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<===SendBuffer: Total sent: 10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SendFile SOCKET_ERROR: " + std::to_string(EPIPE) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-------- BytesSent   : 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Want to send: "), std::string::npos) << "the SDK's sender was used";
}
