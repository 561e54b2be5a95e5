// A broker answer comes from the network: parsing it, its details and its
// device messages must stay within the answer's copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "broker/KvJspResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KvJspResponse response;
    if (response.BuildResponse(std::string_view(reinterpret_cast<const char*>(data), size)) != 0) {
        return 0;
    }
    response.ParseDetails();
    for (int i = 0; i < response.GetDetailCount(); ++i) {
        if (const char* key = response.GetDetailKey(i)) {
            (void)response.GetDetails(key);
        }
        (void)response.GetDetailValue(i);
    }
    int length = 0;
    for (int n = 0; n < 8; ++n) {
        const char* message = response.GetMsgPtr(n, &length);
        if (message == nullptr) {
            break;
        }
        volatile char sink = 0;
        for (int i = 0; i < length; ++i) {
            sink = static_cast<char>(sink ^ message[i]);  // every byte of the stretch is readable
        }
    }
    (void)response.IsStatusOK();
    return 0;
}
