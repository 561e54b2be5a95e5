// The request line a browser sends: ParseRequestText must never write past the
// record's fields, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/KvRequestParser.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> buffer(kReceiveBufferSize + 1, '\0');
    std::memcpy(buffer.data(), data, std::min(size, kReceiveBufferSize));
    tagREQUEST request{};
    const int status = ParseRequestText(&request, buffer.data(), "/web");
    if (status == 0) {
        // Every field the parser filled is a terminated text within its bounds.
        (void)std::strlen(request.path);
        (void)std::strlen(request.resource);
        if (request.query != nullptr) {
            (void)std::strlen(request.query);
        }
    }
    return 0;
}
