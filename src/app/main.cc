// KvServer: the device agent. Started by its boot launcher as "KvServer -kbx".
#include <csignal>

#include "app/KvApplication.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a vanished peer is a send error, not the end of the agent
    return KvApplication::Instance().Run(argc, argv);
}
