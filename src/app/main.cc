// KvServer: the device agent. Started by its boot launcher as "KvServer -kbx".
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/KvAgentMain.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a vanished peer is a send error, not the end of the agent
    const int exitCode = KvAgentMain(argc, argv);
    // Client threads are detached and may still be finishing a connection:
    // the process ends here without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
