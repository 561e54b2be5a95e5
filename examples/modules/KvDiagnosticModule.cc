// Sample module: the agent's module table, one line per entry with its name,
// version ("-" when it could not be read), calls in progress and whether it
// is locked.
#include <string>

#include "kvsdk.h"

class KvDiagnosticModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* request) {
        m_pRequest = request;
        KvDevice* device = request != nullptr ? request->device : nullptr;
        if (device == nullptr) {
            return GetCgiErrorReturn("no device", 500);
        }
        const KvModuleList* modules = device->GetModuleList();
        if (modules == nullptr) {
            return GetCgiErrorReturn("no module table", 500);
        }
        std::string text = "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n";
        KvModuleInfo module;
        for (int i = 0; modules->GetModuleInfo(i, module); ++i) {
            text += module.name + " " + (module.hasVersion ? module.version : "-") + " " +
                    std::to_string(module.useCount) + (module.locked ? " locked" : "") + "\n";
        }
        return kvsdk::NewAnswer(text);
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvDiagnosticModule, "1.0")
