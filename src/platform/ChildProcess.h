#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessStatus.h"

namespace platform {

// A program this process starts and then waits for to its end: the agent
// that the boot launcher (tools/kavboot) runs. The child shares this
// process's standard input, output and error, and its console on Windows.
//
// Stop requests reach the child as follows. Linux: StopRequests::PassOnTo
// names the child that the launcher's SIGTERM and SIGINT are sent on to.
// Windows: nothing is passed on; the child shares the console, so a console
// control event (Ctrl+C, the console's closing) reaches it by itself.
class ChildProcess {
public:
    // Starts program with arguments. A name without a separator is taken
    // from the current directory; the search path is never used. The child's
    // argument vector is the name as given, then arguments (Windows: quoted
    // into its command line as Process::SpawnNoWait quotes them). Null when
    // the program cannot be started (missing, not executable, no resources).
    [[nodiscard]] static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                                             const std::vector<std::string>& arguments);

    // A child not waited for goes on running; nothing is left of it here
    // (Linux: a detached thread reaps it once it ends).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the child's end: how it ended (Linux: waitpid's status;
    // Windows: the exit code, an exception's code for a crash), the same on
    // every later call. Empty when the wait failed.
    [[nodiscard]] std::optional<ProcessStatus> Wait();

    // The system's process id.
    [[nodiscard]] uint32_t Id() const { return m_id; }

private:
    struct Native;
    ChildProcess(uint32_t id, std::unique_ptr<Native> native);

    uint32_t m_id = 0;
    std::unique_ptr<Native> m_native;
    std::optional<ProcessStatus> m_end;
};

}  // namespace platform
