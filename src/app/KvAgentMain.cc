#include "app/KvAgentMain.h"

#include <cstdio>
#include <cstring>

#include "app/KvApplication.h"
#include "log/KvLog.h"
#include "platform/CrashReporter.h"

namespace kv {
namespace {

constexpr const char* kUsage =
    "usage: KvServer -kbx [-pla] [--quiet]\n"
    "       KvServer --help | --version\n"
    "The device agent: a local web server for the pages and extension modules of\n"
    "its web root, a client of the broker, and the device's state in kav.ini.\n"
    "  -kbx       run the agent in the current directory (its kav.ini; otherwise\n"
    "             the folder of the executable). Without it the agent starts the\n"
    "             boot launcher ./kavboot.exe, which runs it, and ends (status 254)\n"
    "  -pla       (second) start the companion application Jyshare.exe\n"
    "  --quiet    no start-up report on standard error\n"
    "  --help     print this text and end\n"
    "  --version  print the version and end\n"
    "See KvServer(1).\n";

// --help and --version, anywhere on the command line, answer before anything
// else: no kav.ini, log, runtime folder or launcher is touched.
bool AnswersAlone(int argc, char** argv, int& exitCode) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("KvServer " KV_VERSION_TEXT "\n", stdout);
            exitCode = 0;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace kv

int KvAgentMain(int argc, char** argv) {
    if (int exitCode = 0; kv::AnswersAlone(argc, argv, exitCode)) {
        return exitCode;
    }
    // A crash (a module's or the agent's own) is told on standard error and
    // in KvCrash.log beside the debug log; the signal then ends the process,
    // for the boot launcher to start it again.
    platform::CrashReporter::Install("KvServer", kCrashLogFile);
    // Never destroyed: detached client threads may still be finishing a
    // connection with the services it owns, so the caller ends the process
    // without running destructors under them.
    auto* application = new kv::KvApplication();
    return application->Run(argc, argv);
}
