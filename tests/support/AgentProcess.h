#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace kvtest {

// For whole-process tests: a KvServer process in a folder of its own, this
// process's current directory left alone. <root>/www is its working directory
// (kav.ini, the sample web pages), <root>/doc receives the port file,
// <root>/runtime is its runtime namespace. Killed and reaped at the end. The
// program that compiles AgentProcess.cc defines KV_SERVER_PATH and
// KV_EXAMPLES_WEB.
class AgentProcess {
public:
    // extraSettings: "key=value" lines for kav.ini that replace or add to the
    // defaults.
    explicit AgentProcess(const std::string& extraSettings = "");
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Sets a variable in the environment of the agents started from now on.
    void SetEnvironment(const std::string& name, const std::string& value);
    // The command that runs the agents started from now on, in place of
    // KV_SERVER_PATH (for instance Wine and the Windows agent); the agent's
    // arguments follow it.
    void SetProgram(std::vector<std::string> command) { m_program = std::move(command); }
    void Start(const std::vector<std::string>& arguments = {"-kbx"});
    // Another agent in the same folder and namespace; returns its exit status.
    int RunSecondInstance(const std::vector<std::string>& arguments = {"-kbx"}) const;

    // Waits for the port file; the port it names.
    int WaitForPort(std::chrono::seconds limit = std::chrono::seconds(30));
    // Sends text to the agent's port and returns everything it answers.
    [[nodiscard]] std::string Request(const std::string& text) const;
    // Ends the agent with a signal and returns its exit status (-1: not exited in time).
    int Stop(int signal = 15);
    int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the debug log (or its backup) holds text.
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    [[nodiscard]] std::string Log() const;
    // The environment an agent or a tool needs to reach this agent's namespace.
    [[nodiscard]] SpawnOptions Options() const;

    [[nodiscard]] const std::filesystem::path& Root() const { return m_root.Path(); }
    [[nodiscard]] std::filesystem::path WorkDir() const { return m_root.Path() / "www"; }
    [[nodiscard]] std::filesystem::path RuntimeDir() const { return m_root.Path() / "runtime"; }
    [[nodiscard]] int Port() const { return m_port; }
    // The agent's process; -1 before Start.
    [[nodiscard]] pid_t Pid() const { return m_process ? m_process->Pid() : -1; }
    // A number of the running agent's /proc/<pid>/status ("VmRSS" in KiB,
    // "Threads"); -1 when the field cannot be read.
    [[nodiscard]] long StatusValue(const std::string& field) const;
    // The files the running agent has mapped, as /proc/<pid>/maps names them.
    [[nodiscard]] std::set<std::string> MappedFiles() const;

private:
    [[nodiscard]] std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& arguments) const;

    TempDir m_root{"kvagent"};
    std::vector<std::pair<std::string, std::string>> m_environment;
    std::vector<std::string> m_program;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

// Whether this program runs the Windows agent under Wine (KV_WINDOWS_AGENT):
// for the expectations in which the two differ.
[[nodiscard]] bool AgentIsWindows();

// The command that runs a program of the Windows build (KV_WIN_BUILD_DIR)
// under Wine, and that program's path.
[[nodiscard]] std::vector<std::string> UnderWine(const std::filesystem::path& program);
[[nodiscard]] std::filesystem::path WindowsProgram(const std::string& name);
// Posts the Exit command to the Windows agent of agentOptions' session with
// kvpost.exe (its output into output); kvpost's exit status.
int PostExitCommand(const SpawnOptions& agentOptions, const std::filesystem::path& output);

// Binds a listening socket on a loopback port; -1 when the port is taken.
int HoldPort(int port);
bool PortIsFree(int port);

}  // namespace kvtest
