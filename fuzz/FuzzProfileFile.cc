// kav.ini may be edited by hand: reading and rewriting any content must keep
// to the buffers and leave a file that reads back what was written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/ProfileFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kvfuzz-profile-" + std::to_string(getpid()) + ".ini";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    char small[8];
    char large[512];
    platform::GetPrivateProfileString("Kavlane", "LogLevel", "0", small, sizeof small, path.c_str());
    platform::GetPrivateProfileString("kavlane", "BrokerIP", nullptr, large, sizeof large, path.c_str());
    if (platform::WritePrivateProfileString("Kavlane", "AppPort", "4080", path.c_str())) {
        platform::GetPrivateProfileString("Kavlane", "AppPort", "", small, sizeof small, path.c_str());
        if (std::strcmp(small, "4080") != 0) {
            __builtin_trap();  // a written value must read back
        }
    }
    std::remove(path.c_str());
    return 0;
}
