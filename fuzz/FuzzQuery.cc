// A module's query comes from the browser: splitting it into parameters and
// decoding them must stay within the module's own texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "sdk/KvPeerModule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string query(reinterpret_cast<const char*>(data), size);
    kvfuzz::Module module;
    module.ParseString(query.c_str());
    for (int i = 0; i < module.GetNumQueryParams(); ++i) {
        if (const char* key = module.GetCgiKey(i)) {
            (void)module.GetCgiValue(key);
        }
        (void)module.GetCgiValue(i);
    }
    for (const bool keep : {false, true}) {
        std::unique_ptr<char[]> decoded(KvPeerModule::URLDecode(query.c_str(), keep));
    }
    return 0;
}
