/*
 * Starts a program as a child that shares this process's standard input, output and error, and
 * waits for it to end. Start builds the program's path and the quoted command line. It lends the
 * child copies of the standard handles for the length of the CreateProcessA call, then wraps the
 * process handle in Native. Wait blocks on that handle and keeps the first status it gets, so
 * later calls return it without waiting.
 */
#include "platform/ChildProcess.h"

#include <array>

#include "platform/win32/CommandLine.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

// True when the name holds a forward or back slash, so it already says where the program lies.
bool HasSeparator(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// This process's standard handles as copies the child inherits: the child
// writes where this process writes, a file or a pipe as well as the console.
// Each copy is closed when the object ends, once the child has its own.
class InheritedStandardHandles {
public:
    InheritedStandardHandles() {
        const std::array<DWORD, 3> which = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (std::size_t i = 0; i < which.size(); ++i) {
            const HANDLE own = GetStdHandle(which[i]);
            if (own == nullptr || own == INVALID_HANDLE_VALUE ||
                !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &m_copies[i], 0, TRUE,
                                 DUPLICATE_SAME_ACCESS)) {
                m_copies[i] = nullptr;  // the child has none there
            }
        }
    }
    ~InheritedStandardHandles() {
        for (const HANDLE copy : m_copies) {
            if (copy != nullptr) {
                CloseHandle(copy);
            }
        }
    }
    InheritedStandardHandles(const InheritedStandardHandles&) = delete;
    InheritedStandardHandles& operator=(const InheritedStandardHandles&) = delete;

    void Into(STARTUPINFOA& startup) const {
        startup.dwFlags |= STARTF_USESTDHANDLES;
        startup.hStdInput = m_copies[0];
        startup.hStdOutput = m_copies[1];
        startup.hStdError = m_copies[2];
    }

private:
    std::array<HANDLE, 3> m_copies{};
};

}  // namespace

struct ChildProcess::Native {
    explicit Native(HANDLE started) : process(started) {}
    ~Native() { CloseHandle(process); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    const HANDLE process;
};

ChildProcess::ChildProcess(uint32_t id, std::unique_ptr<Native> native) : m_id(id), m_native(std::move(native)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
    // An empty name starts nothing and gives null, as does any failure of CreateProcessA.
    if (program.empty()) {
        return nullptr;
    }
    // The program is named exactly, so the system searches nowhere.
    const std::string path = HasSeparator(program) ? program : ".\\" + program;
    // The command line begins with the name as the caller gave it, not with path, so that is the
    // name the child sees for itself.
    std::string commandLine = CommandLine(program, arguments);
    // This object lives until Start returns, so the copies stay open while the child inherits them
    // and are closed afterwards.
    const InheritedStandardHandles handles;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    handles.Into(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return nullptr;
    }
    // Only the process handle is kept; closing the thread handle at once does not stop the child.
    CloseHandle(started.hThread);
    auto native = std::make_unique<Native>(started.hProcess);
    return std::unique_ptr<ChildProcess>(new ChildProcess(started.dwProcessId, std::move(native)));
}

ChildProcess::~ChildProcess() = default;

std::optional<ProcessStatus> ChildProcess::Wait() {
    if (m_end) {
        return m_end;
    }
    DWORD code = 0;
    // A failed wait or exit-code query gives nullopt and leaves m_end empty, so the next call
    // waits again.
    if (WaitForSingleObject(m_native->process, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(m_native->process, &code)) {
        return std::nullopt;
    }
    m_end = ProcessStatus::FromWaitStatus(static_cast<int>(code));
    return m_end;
}

}  // namespace platform
