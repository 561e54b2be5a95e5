/*
 * Fetches one broker page through the transport and parses the answer, either into the caller's
 * response or into a scratch one that is dropped on return.
 */
#include "broker/KvUrlData.h"

#include <string>

#include "broker/KvJspResponse.h"
#include "log/KvLog.h"
#include "net/KvTransport.h"

namespace kv {

int KvGetUrlData(KvTransport& transport, const char* host, unsigned short port, const char* path,
                 KvJspResponse* response, bool secure) {
    std::string stream;
    const int result = transport.ConnectRequest(host, port, path, stream, secure);
    KvLog::GetInstance()->Log(("GetUrlData returned " + std::to_string(result)).c_str(), 4);
    // Any transport result other than 0 is passed on as it is, before anything is parsed.
    if (result != 0) {
        return result;
    }
    KvJspResponse scratch;
    KvJspResponse* target = response != nullptr ? response : &scratch;
    return target->BuildResponse(stream) == 0 ? 0 : kNotABrokerAnswer;
}

}  // namespace kv
