/*
 * Starts and tracks a Windows child process for tests. The constructor builds a quoted command
 * line, may open an inheritable output file for the child's standard output and error, calls
 * CreateProcessA and keeps only the process handle and id. Once the process has ended, Wait stores
 * its exit code, so later Wait and Kill calls return it without waiting again. The destructor
 * terminates a child not yet seen to end and then closes the handle.
 */
#include "support/win32/ProgramProcess.h"

#include <stdexcept>
#include <vector>

#include <windows.h>

#include "platform/win32/CommandLine.h"

namespace kvtest {

ProgramProcess::ProgramProcess(const std::vector<std::string>& arguments, Console console,
                               const std::string& outputFile) {
    if (arguments.empty()) {
        throw std::invalid_argument("ProgramProcess: no program");
    }
    // Quoted as the agent quotes the command lines of the programs it starts.
    std::string commandLine =
        platform::CommandLine(arguments[0], std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE output = nullptr;
    if (!outputFile.empty()) {
        // Inherited by the child alone (this process closes its copy at once),
        // and by its children: one file position, so no one writes over another.
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot make " + outputFile + ": error " + std::to_string(GetLastError()));
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION started{};
    const DWORD flags = console == Console::kNew ? CREATE_NEW_CONSOLE : 0;
    // Handles are inherited only when an output file was given; passing arguments[0] as the
    // application name means the program is not looked up on the search path.
    const BOOL created = CreateProcessA(arguments[0].c_str(), commandLine.data(), nullptr, nullptr, output != nullptr,
                                        flags, nullptr, nullptr, &startup, &started);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD error = GetLastError();
    if (output != nullptr) {
        CloseHandle(output);
    }
    if (!created) {
        throw std::runtime_error("cannot start " + arguments[0] + ": error " + std::to_string(error));
    }
    // Only the process handle is kept; the thread handle is not needed.
    CloseHandle(started.hThread);
    m_process = started.hProcess;
    m_pid = started.dwProcessId;
}

ProgramProcess::~ProgramProcess() {
    if (!m_ended) {
        (void)Kill();
    }
    CloseHandle(m_process);
}

int ProgramProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_ended) {
        return m_result;
    }
    // A timeout and a failed wait both return kTimedOut and leave m_ended false, so a later Wait
    // tries again.
    if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return kTimedOut;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    m_ended = true;
    m_result = static_cast<int>(code);
    return m_result;
}

int ProgramProcess::Kill(uint32_t exitCode) {
    if (!m_ended) {
        TerminateProcess(m_process, exitCode);
    }
    // TerminateProcess does not wait for the process to end, so Kill waits up to 60 s for the exit
    // code.
    return Wait(std::chrono::seconds(60));
}

std::string ProgramBeside(const std::string& name) {
    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string program(path, length);
    const std::size_t separator = program.find_last_of("\\/");
    // For example "C:\b\bin\t.exe" and "kavboot.exe" give "C:\b\bin\kavboot.exe"; a path without a
    // separator gives the name alone.
    return (separator == std::string::npos ? std::string() : program.substr(0, separator + 1)) + name;
}

}  // namespace kvtest
