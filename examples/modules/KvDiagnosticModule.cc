// Sample module: the agent's module table, one line per entry with its name,
// version ("-" when it could not be read), calls in progress and whether it
// is locked.
#include <string>

#include "device/KvDevice.h"
#include "kvsdk.h"

class KvDiagnosticModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* request) {
        m_pRequest = request;
        KvDevice* device = request != nullptr ? request->device : nullptr;
        if (device == nullptr) {
            return GetCgiErrorReturn("no device", 500);
        }
        std::string text = "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n";
        for (int i = 0; i < device->GetModuleCount(); ++i) {
            const KvModule* module = device->GetModule(i);
            const char* version = module->GetVersion();
            text += module->GetName() + " " + (version != nullptr ? version : "-") + " " +
                    std::to_string(module->GetUseCount()) + (module->IsLocked() ? " locked" : "") + "\n";
        }
        return kvsdk::NewAnswer(text);
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvDiagnosticModule, "1.0")
