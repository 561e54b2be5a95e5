#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starting other programs. A path separator is "/" on Linux, "/" or "\" on
// Windows.
class Process {
public:
    // Starts program without waiting for it. A name without a separator is
    // taken from the current directory ("kavboot.exe" runs "./kavboot.exe");
    // the search path is never used. The child's argument vector is the name
    // as given, then arguments (on Windows quoted into its command line so
    // that the run-time library splits it back the same). False when the
    // program cannot be started (missing, not executable, no resources).
    //
    // Linux: the child is reaped by a detached thread that waits for that
    // child alone, so it never lingers as a zombie and no other child's
    // status (nor SIGCHLD handling) is touched. Windows: its handles are
    // closed at once; nothing waits for it.
    [[nodiscard]] static bool SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments = {});

    // The same with environment entries ("NAME=value") that replace or add to
    // the ones this process passes on (Windows: names in any letter case).
    [[nodiscard]] static bool SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment);

    // Where a program of that name is: the name as given (a name without a
    // separator relative to the current directory), then the running
    // program's folder, then each folder of PATH; the first regular,
    // executable file wins (Windows: the first regular file; names are taken
    // as written, no extension added). A name with a separator is only taken
    // as given. Empty when none is found.
    [[nodiscard]] static std::optional<std::string> Find(const std::string& name);

    // The folder of the running program's executable; empty when unknown.
    [[nodiscard]] static std::string ProgramFolder();

    // The path of the program called name in folder: "folder/name" on Linux,
    // "folder\name.exe" on Windows.
    [[nodiscard]] static std::string ProgramIn(const std::string& folder, const std::string& name);

    // The folder the agent is installed in: the running program's path up to
    // its last "/KvServer" (a folder above the installation may carry the
    // name too); empty when unknown. Windows first asks the agent's Run entry
    // (value "KavlaneTray" of Software\Microsoft\Windows\CurrentVersion\Run,
    // the machine's, then the user's): the folder of the program path in it
    // (quoted or not, arguments after it ignored) up to its last "\KvServer";
    // names compare without regard to letter case there.
    [[nodiscard]] static std::string InstallationFolder();
};

}  // namespace platform
