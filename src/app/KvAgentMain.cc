#include "app/KvAgentMain.h"

#include "app/KvApplication.h"

int KvAgentMain(int argc, char** argv) {
    // Never destroyed: detached client threads may still be finishing a
    // connection with the services it owns, so the caller ends the process
    // without running destructors under them.
    auto* application = new kv::KvApplication();
    return application->Run(argc, argv);
}
