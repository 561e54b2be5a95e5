// Runs the working-directory check and prints the directory it ends in, or
// "failed". Tests run copies of this program under the name KvServer.
#include <cstdio>
#include <unistd.h>

#include "device/KvWorkingDirectory.h"

using namespace kv;

int main() {
    if (!KvCheckWorkingDirectory()) {
        std::puts("failed");
        return 1;
    }
    char cwd[4096];
    std::puts(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    return 0;
}
