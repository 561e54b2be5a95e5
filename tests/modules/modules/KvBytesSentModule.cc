// Test module: asks for 10 bytes of a longer answer, or for length=N bytes
// when the query says so (more than the answer holds, too).
#include <cstdlib>

#include "kvsdk.h"

class KvBytesSentModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* request) {
        ParseString(query);
        const char* length = GetCgiValue("length");
        request->bytesSent = length != nullptr ? static_cast<std::uint32_t>(std::strtoul(length, nullptr, 10)) : 10;
        return kvsdk::NewAnswer("0123456789ABCDEFGHIJ");
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvBytesSentModule, "1.0")
