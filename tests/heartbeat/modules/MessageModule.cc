// Test module built under the names of the modules that carry out device
// messages (KV_MODULE_FILE): each call appends its query as one line to
// "<module>.calls" in the current folder. A query holding throw=std makes it
// throw a standard exception after noting the call. Built with
// KV_WITHOUT_DEALLOC it exports no DeallocMem and answers with a text it
// owns, as a module that frees its own answers does.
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
#ifdef KV_WITHOUT_DEALLOC
        m_answer = "kept:" + text;
        return m_answer.data();
#else
        return kvsdk::NewAnswer("done:" + text);
#endif
    }

protected:
    void ModuleReserved() override {}

private:
    std::string m_answer;
};

#ifdef KV_WITHOUT_DEALLOC
KV_MODULE_EXPORT KvPeerModule* ConstructKvModule() { return kvsdk::ConstructModule<KvMessageModule>(); }
KV_MODULE_EXPORT KvExecuteMethod GetExecuteMethod() {
    return kvsdk::ExecuteMethodOf<KvMessageModule>(&KvMessageModule::Execute);
}
KV_MODULE_EXPORT void DestroyKvModule(KvPeerModule* module) { kvsdk::DestroyModule<KvMessageModule>(module); }
KV_MODULE_EXPORT void GetModuleVersion(char* buffer) { kvsdk::CopyVersion(buffer, "1.0"); }
KV_MODULE_EXPORT int KvModuleSdkVersion() { return kvsdk::kSdkVersion; }
#else
KV_EXPORT_MODULE(KvMessageModule, "1.0")
#endif
