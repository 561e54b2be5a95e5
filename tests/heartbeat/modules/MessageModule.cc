// Test module built under the names of the modules that carry out device
// messages (KV_MODULE_FILE): each call appends its query as one line to
// "<module>.calls" in the current folder. A query holding throw=std makes it
// throw a standard exception after noting the call.
#include <fstream>
#include <stdexcept>
#include <string>

#include "kvsdk.h"

class KvMessageModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        const std::string text = query != nullptr ? query : "(null)";
        std::ofstream(std::string(KV_MODULE_FILE) + ".calls", std::ios::app)
            << text << " socket=" << request->socket << "\n";
        ParseString(query);
        if (const char* kind = GetCgiValue("throw"); kind != nullptr && std::string(kind) == "std") {
            throw std::runtime_error("message module failed");
        }
        return kvsdk::NewAnswer("done:" + text);
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvMessageModule, "1.0")
