// Test module built as if with another SDK: it answers, but stamps itself
// with an SDK version the agent does not serve, so it must never be called.
#include <fstream>

#include "kvsdk.h"

class KvOtherSdkModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* /*request*/) {
        std::ofstream("other-sdk-called.txt") << "called";
        return kvsdk::NewAnswer("should not be sent");
    }

protected:
    void ModuleReserved() override {}
};

KV_MODULE_EXPORT KvPeerModule* ConstructKvModule() { return ::kvsdk::ConstructModule<KvOtherSdkModule>(); }
KV_MODULE_EXPORT KvExecuteMethod GetExecuteMethod() {
    return ::kvsdk::ExecuteMethodOf<KvOtherSdkModule>(&KvOtherSdkModule::Execute);
}
KV_MODULE_EXPORT void DeallocMem(char* text) { delete[] text; }
KV_MODULE_EXPORT void DestroyKvModule(KvPeerModule* module) { ::kvsdk::DestroyModule<KvOtherSdkModule>(module); }
KV_MODULE_EXPORT void GetModuleVersion(char* buffer) { ::kvsdk::CopyVersion(buffer, "1.0"); }
KV_MODULE_EXPORT int KvModuleSdkVersion() { return ::kvsdk::kSdkVersion + 1; }
