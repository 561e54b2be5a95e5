// Test stand-in for the transfer module: notes its query in "transfer.txt"
// and answers with a text of its own.
#include <fstream>

#include "kvsdk.h"

class KvTransferModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* /*request*/) {
        std::ofstream("transfer.txt") << (query != nullptr ? query : "(null)");
        return kvsdk::NewAnswer("transfer module text");
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvTransferModule, "3.1")
