// A program that records how it was started, for the tests of
// platform::Process: "started", beside the program itself, gets
//   <pid>|<argument count>|<argv[0]>|<argv[1]>|...
//   <KV_PROCESS_TEST_KEPT>|<KV_PROCESS_TEST_REPLACED>|<KV_PROCESS_TEST_ADDED>
// written aside and renamed, so that it appears whole. Linked statically, so
// that a copy runs in any folder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

std::string Variable(const char* name) {
    char value[512] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    folder.erase(folder.find_last_of("\\/") + 1);

    std::string record = std::to_string(GetCurrentProcessId()) + "|" + std::to_string(argc - 1);
    for (int i = 0; i < argc; ++i) {
        record += "|";
        record += argv[i];
    }
    record += "\n" + Variable("KV_PROCESS_TEST_KEPT") + "|" + Variable("KV_PROCESS_TEST_REPLACED") + "|" +
              Variable("KV_PROCESS_TEST_ADDED") + "\n";

    const std::string temporary = folder + "started.tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return 1;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written) {
        return 1;
    }
    return MoveFileExA(temporary.c_str(), (folder + "started").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
