// Test module: writes what it was called with into "recorded.txt" in the
// current folder and answers "recorded:<query>". The query steers it:
//   uid=<id>        its user gets that identifier (exported as user object)
//   operation=displayhelp  answers a help request text
//   throw=std|own|int      throws a standard, a module-defined or a non-standard exception
//   wait=1          reads one byte from the connection before answering
//   hang=1          never returns
// Its object logs "KvRecordingModule object made" when it is made.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ConnectionByte.h"
#include "device/KvDevice.h"
#include "kvsdk.h"
#include "log/KvLog.h"

namespace {

// Its vtable lives in this library only.
class RecordingFailure : public std::exception {
public:
    const char* what() const noexcept override { return "recording module's own failure"; }
};

}  // namespace

class KvRecordingModule : public KvPeerModule {
public:
    KvRecordingModule() { KvLog::GetInstance()->Log("KvRecordingModule object made", 3); }

    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        ParseString(query);
        {
            std::ofstream out("recorded.txt", std::ios::app | std::ios::binary);  // its lines as the test reads them
            out << "query=" << (query != nullptr ? query : "(null)") << "\n";
            out << "path=" << request->path << "\n";
            out << "resource=" << request->resource << "\n";
            out << "device=" << static_cast<const void*>(request->device) << "\n";
            out << "dataLock=" << static_cast<const void*>(request->dataLock) << "\n";
            out << "peer=" << request->peerAddress << "\n";
        }
        const char* uid = GetCgiValue("uid");
        if (uid != nullptr) {
            GetUser()->SetUserUID(uid);
        }
        if (const char* kind = GetCgiValue("throw")) {
            const std::string what(kind);
            if (what == "std") {
                throw std::runtime_error("recording module failed");
            }
            if (what == "own") {
                throw RecordingFailure();
            }
            throw 42;
        }
        if (GetCgiValue("hang") != nullptr) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        if (const char* wait = GetCgiValue("wait"); wait != nullptr) {
            kvtest::ReadOneByte(request->socket);
        }
        const char* operation = GetCgiValue("operation");
        if (operation != nullptr && std::string(operation) == "displayhelp") {
            return kvsdk::NewAnswer("file=help.chm&page=intro&");
        }
        return kvsdk::NewAnswer(std::string("recorded:") + (query != nullptr ? query : "(null)"));
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvRecordingModule, "2.5")
KV_EXPORT_USER_OBJECT(KvRecordingModule)
