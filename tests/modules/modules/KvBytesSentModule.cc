// Test module: asks for 10 bytes of a longer answer.
#include "kvsdk.h"

class KvBytesSentModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* request) {
        request->bytesSent = 10;
        return kvsdk::NewAnswer("0123456789ABCDEFGHIJ");
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvBytesSentModule, "1.0")
