#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace kv {

// Starts the companion applications. A program is looked up as named (in
// the working directory), then in the agent's folder, then on the PATH.
class KvLauncher {
public:
    static constexpr const char* kJyshareProgram = "Jyshare.exe";
    static constexpr const char* kJyphotoProgram = "JYPHOTO.EXE";
    static constexpr const char* kJymsgProgram = "JYMSG.EXE";
    // Jyshare's dialog window, which is brought forward instead of starting
    // a second Jyshare.
    static constexpr const char* kJyshareClass = "#32770";
    static constexpr const char* kJyshareTitle = "Jyshare";

    // Brings Jyshare's window forward when it exists; otherwise starts
    // Jyshare from the working directory. Whether it started is not checked.
    static void LaunchJyshare();
    // Start their program without taking the focus where the desktop
    // allows; a failure is logged and nothing else. True when started.
    static bool LaunchJyphotoshare();
    static bool LaunchJymsg();

private:
    static bool LaunchInBackground(const char* program);
};

}  // namespace kv
