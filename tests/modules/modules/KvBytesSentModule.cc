// Test module: answers 21 bytes that hold a zero byte in their middle,
// "0123456789", 0, "ABCDEFGHIJ", and sets the length to send to 10, or to
// length=N when the query says so.
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvsdk.h"

class KvBytesSentModule : public KvPeerModule {
public:
    static constexpr char kAnswer[] = "0123456789\0ABCDEFGHIJ";

    char* Execute(char* query, tagREQUEST* request) {
        ParseString(query);
        const char* length = GetCgiValue("length");
        request->bytesSent = length != nullptr ? static_cast<std::uint32_t>(std::strtoul(length, nullptr, 10)) : 10;
        char* answer = new (std::nothrow) char[sizeof kAnswer];
        if (answer != nullptr) {
            std::memcpy(answer, kAnswer, sizeof kAnswer);
        }
        return answer;
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvBytesSentModule, "1.0")
