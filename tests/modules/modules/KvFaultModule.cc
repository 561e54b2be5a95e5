// Test module that crashes the process it runs in, as a faulty module would.
// The query steers it:
//   fault=null   writes through a null pointer (SIGSEGV)
//   fault=abort  aborts (SIGABRT)
// Anything else answers "fault module ready".
#include <cstdlib>
#include <string_view>

#include "kvsdk.h"

namespace {

// A real fault, not a raised signal; the sanitizers would report it first.
__attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull() {
    int* volatile target = nullptr;
    *target = 1;
}

}  // namespace

class KvFaultModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        ParseString(query);
        const char* fault = GetCgiValue("fault");
        if (fault != nullptr && std::string_view(fault) == "null") {
            WriteThroughNull();
        }
        if (fault != nullptr && std::string_view(fault) == "abort") {
            std::abort();
        }
        return kvsdk::NewAnswer("fault module ready");
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvFaultModule, "1.0")
