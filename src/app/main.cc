// KvServer: the device agent. Started by its boot launcher as "KvServer -kbx".
#include <cstdio>
#include <cstdlib>

#include "app/KvAgentMain.h"

int main(int argc, char** argv) {
    const int exitCode = KvAgentMain(argc, argv);
    // Client threads are detached and may still be finishing a connection:
    // the process ends here without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
