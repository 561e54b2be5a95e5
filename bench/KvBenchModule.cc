// The benchmark's module: answers every call with the same short text, so
// that a module call measures the agent's own path (router, library load,
// module object, answer) and nothing of a module's work. Built under the file
// name KvStatusmodule.dll: the router runs that name in every state, so the
// benchmark needs no broker and no login.
#include "kvsdk.h"

class KvBenchModule : public KvPeerModule {
public:
    char* Execute(char* /*query*/, tagREQUEST* request) {
        m_pRequest = request;
        return kvsdk::NewAnswer("HTTP/1.0 200 OK\nContent-Type: text/plain\nContent-Length: 3\n\nok\n");
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvBenchModule, "1.0")
