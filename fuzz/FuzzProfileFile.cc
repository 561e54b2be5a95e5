// kav.ini may be edited by hand: reading and rewriting any content must keep
// to the buffers and leave a file that reads back what was written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "platform/ProfileFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In the run's own folder: every write is synced, which a memory-backed
    // temporary folder makes cheap.
    static const kvfuzz::WorkDir dir("");
    static const std::string path = (dir.Path() / "fuzz.ini").string();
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
