#include "app/KvAgentMain.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/KvApplication.h"
#include "device/KvSettings.h"
#include "device/KvSettingsCheck.h"
#include "log/KvLog.h"
#include "platform/CrashReporter.h"
#include "platform/Socket.h"

namespace kv {
namespace {

constexpr const char* kUsage =
    "usage: KvServer -kbx [-pla] [--quiet]\n"
    "       KvServer --check [FILE]\n"
    "       KvServer --help | --version\n"
    "The device agent: a local web server for the pages and extension modules of\n"
    "its web root, a client of the broker, and the device's state in kav.ini.\n"
    "  -kbx       run the agent in the current directory (its kav.ini; otherwise\n"
    "             the folder of the executable; with neither it ends, status 253).\n"
    "             Without it the agent starts the boot launcher ./kavboot.exe,\n"
    "             which runs it, and ends (status 254). A second agent for the\n"
    "             same user or folder ends with status 255\n"
    "  -pla       (second) start the companion application Jyshare.exe\n"
    "  --quiet    no start-up report on standard error\n"
    "  --check [FILE]  read FILE (default ./kav.ini) as the agent would and tell,\n"
    "             one line each, what is wrong in it: unknown keys, values that\n"
    "             are no numbers or out of range, a missing web root (AppPath) or\n"
    "             broker field, a file that is no settings file. Starts nothing\n"
    "             and writes nothing; status 0 when it finds no error, 1 when it\n"
    "             does, 2 for a wrong command line\n"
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

// "--check [FILE]" anywhere on the command line: the settings check and
// nothing else. True when the command line asks for it.
bool ChecksSettings(int argc, char** argv, int& exitCode) {
    int at = 0;
    for (int i = 1; i < argc && at == 0; ++i) {
        at = std::strcmp(argv[i], "--check") == 0 ? i : 0;
    }
    if (at == 0) {
        return false;
    }
    const bool named = at + 1 < argc;
    if (at != 1 || argc > 3 || (named && argv[at + 1][0] == '-')) {
        std::fputs("usage: KvServer --check [FILE]\n", stderr);
        exitCode = 2;
        return true;
    }
    const std::string path = named ? argv[at + 1] : KvSettings::kFileName;
    const KvSettingsCheck check(path);
    const std::vector<KvSettingsFinding> findings = check.Run();
    int errors = 0;
    int warnings = 0;
    for (const KvSettingsFinding& finding : findings) {
        std::printf("%s\n", check.Format(finding).c_str());
        (finding.severity == KvSettingsFinding::Severity::kError ? errors : warnings) += 1;
    }
    const auto count = [](int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    std::printf(
        "%s: %s\n", path.c_str(),
        findings.empty() ? "no problems found" : (count(errors, "error") + ", " + count(warnings, "warning")).c_str());
    exitCode = errors > 0 ? 1 : 0;
    return true;
}

}  // namespace
}  // namespace kv

int KvAgentMain(int argc, char** argv) {
    platform::KeepRunningOnBrokenPipes();  // a vanished peer is a send error, not the end of the agent
    if (int exitCode = 0; kv::AnswersAlone(argc, argv, exitCode) || kv::ChecksSettings(argc, argv, exitCode)) {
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
