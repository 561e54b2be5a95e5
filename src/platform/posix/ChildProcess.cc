/*
 * Starts a program as a child process with posix_spawn and collects its exit status. Start builds
 * a null-terminated argv from its own copies of the strings, puts the program name first, and
 * passes this process's environment. Wait blocks until the child ends and keeps the status in
 * m_end, so later calls return it again. A child that was never waited for is reaped by the
 * destructor on a detached thread, so it does not stay a zombie.
 */
#include "platform/ChildProcess.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Thread.h"
#include "platform/posix/SpawnAttributes.h"

extern char** environ;

namespace platform {

struct ChildProcess::Native {
    pid_t pid = 0;
};

ChildProcess::ChildProcess(uint32_t id, std::unique_ptr<Native> native) : m_id(id), m_native(std::move(native)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return nullptr;
    }
    // posix_spawn does not search PATH, so a bare name such as "tool" is run as "./tool" from the
    // current directory.
    const std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::vector<std::string> copies;
    copies.reserve(arguments.size() + 1);
    copies.push_back(program);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    // The char pointers stay valid only while copies lives and is not resized; every push_back is
    // done before this loop.
    for (std::string& copy : copies) {
        argv.push_back(copy.data());
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (!attributes.Ready()) {
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    // posix_spawn reports a failed exec (missing or not executable) as its result.
    if (posix_spawn(&native->pid, path.c_str(), nullptr, attributes.Get(), argv.data(), environ) != 0) {
        return nullptr;
    }
    // The pid doubles as the child's id.
    const auto id = static_cast<uint32_t>(native->pid);
    return std::unique_ptr<ChildProcess>(new ChildProcess(id, std::move(native)));
}

ChildProcess::~ChildProcess() {
    if (m_end) {
        return;
    }
    const pid_t pid = m_native->pid;
    const auto reap = [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    // If no thread can start, a single non-blocking wait reaps the child only when it has already
    // ended.
    if (!Thread::StartDetached(reap)) {
        int status = 0;
        (void)waitpid(pid, &status, WNOHANG);  // a zombie until this process ends, unless done already
    }
}

std::optional<ProcessStatus> ChildProcess::Wait() {
    if (m_end) {
        return m_end;
    }
    int status = 0;
    // A stop request's handler interrupts the wait; it goes on.
    while (waitpid(m_native->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Any error other than EINTR leaves m_end empty, so a later call tries waitpid again.
            return std::nullopt;
        }
    }
    m_end = ProcessStatus::FromWaitStatus(status);
    return m_end;
}

}  // namespace platform
