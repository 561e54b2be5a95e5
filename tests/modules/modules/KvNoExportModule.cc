// Test module without DeallocMem: the agent must not call it. Were it called,
// it would write "ran" on the connection.
#include "kvsdk.h"

class KvNoExportModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* request) {
        SendBuffer("ran", 3, request->socket);
        return nullptr;
    }

protected:
    void ModuleReserved() override {}
};

KV_MODULE_EXPORT KvPeerModule* ConstructKvModule() { return kvsdk::ConstructModule<KvNoExportModule>(); }
KV_MODULE_EXPORT KvExecuteMethod GetExecuteMethod() {
    return kvsdk::ExecuteMethodOf<KvNoExportModule>(&KvNoExportModule::Execute);
}
KV_MODULE_EXPORT void DestroyKvModule(KvPeerModule* module) { kvsdk::DestroyModule<KvNoExportModule>(module); }
KV_MODULE_EXPORT void GetModuleVersion(char* buffer) { kvsdk::CopyVersion(buffer, "1.0"); }
