#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Thread.h"

extern char** environ;

namespace platform {
namespace {

// Spawn attributes: the child starts with no blocked signals and with the
// default action for the signals this process may catch or ignore.
class SpawnAttributes {
public:
    SpawnAttributes() {
        m_ready = posix_spawnattr_init(&m_attributes) == 0;
        if (!m_ready) {
            return;
        }
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) {
            sigaddset(&defaults, signal);
        }
        m_ready = posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
                  posix_spawnattr_setsigdefault(&m_attributes, &defaults) == 0 &&
                  posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] bool Ready() const { return m_ready; }
    [[nodiscard]] const posix_spawnattr_t* Get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ready = false;
};

void Reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool Process::SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return false;
    }
    const std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::vector<std::string> argumentCopies;
    argumentCopies.reserve(arguments.size() + 1);
    argumentCopies.push_back(program);
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argumentCopies.size() + 1);
    for (std::string& argument : argumentCopies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (!attributes.Ready()) {
        return false;
    }
    pid_t child = 0;
    // posix_spawn reports a failed exec (missing or not executable) as its result.
    if (posix_spawn(&child, path.c_str(), nullptr, attributes.Get(), argv.data(), environ) != 0) {
        return false;
    }
    if (!Thread::StartDetached([child] { Reap(child); })) {
        // Without a thread the child is still running: reap it now if it is
        // done already; otherwise it stays a zombie until this process ends.
        int status = 0;
        (void)waitpid(child, &status, WNOHANG);
    }
    return true;
}

}  // namespace platform
