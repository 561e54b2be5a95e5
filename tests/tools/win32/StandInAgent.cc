// What kavboot.exe's tests run as the agent. The launcher starts it as
// "kavboot_test_agent -kbx WHAT"; each run first adds a line to agent-runs in
// the current directory (the agent's folder), then:
//   exit N    ends with exit code N
//   crash     writes through a null pointer: an access violation, which the
//             crash reporter tells on standard error and in KvCrash.log, as
//             the agent's does, and which ends the process with its code
//   update    on its first run leaves a boot sequence that copies new.txt
//             over copied.txt, and the exit code beside it, as the agent does
//             when the broker asks for an update, and ends with that code;
//             on every later run ends with 0
//   wait      waits until it is ended (a console Ctrl+C ends it)
// Exit code 64: not understood.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heartbeat/KvExitWithInstructions.h"
#include "platform/CrashReporter.h"
#include "support/win32/NoCrashDialogs.h"

#include <windows.h>

using namespace std::string_literals;

namespace {

constexpr const char* kRunsFile = "agent-runs";

// The number of this run, 1 for the first.
int CountRun() {
    std::ifstream in(kRunsFile);
    const int before = static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    std::ofstream(kRunsFile, std::ios::app) << "run\n";
    return before + 1;
}

int Update(int run) {
    if (run > 1) {
        return 0;
    }
    // A QuitWithInst message as the heartbeat hands it on.
    const std::string message = "messageType\0QuitWithInst\0messageSID\0q1\0instructions\0C:new.txt^copied.txt^1"s;
    const int code = kv::KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size()));
    if (code <= 0 || !kv::KvExitWithInstructions::WriteExitCode(code)) {
        return 65;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    kvtest::NoCrashDialogs();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || args[0] != "-kbx") {
        std::fprintf(stderr, "kavboot_test_agent: started without -kbx\n");
        return 64;
    }
    const int run = CountRun();
    const std::string& what = args[1];
    if (what == "exit" && args.size() > 2) {
        return std::atoi(args[2].c_str());
    }
    if (what == "crash") {
        if (!platform::CrashReporter::Install("KvServer", "KvCrash.log")) {
            return 67;
        }
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        return 66;
    }
    if (what == "update") {
        return Update(run);
    }
    if (what == "wait") {
        Sleep(INFINITE);
    }
    std::fprintf(stderr, "kavboot_test_agent: unknown command\n");
    return 64;
}
