/*
 * Starts the agent executable as a child process in WorkDir(), configured by a kav.ini built from
 * defaults plus the test's own lines, and lets tests talk to it over loopback. The constructor
 * only lays out folders, example web content and settings; Start forks and execs. WaitForPort
 * learns the listening port from doc/port.js and confirms it accepts a connection, and Request
 * then sends raw text to that port. Stop and WaitForExit reap the child and clear m_pid, and the
 * destructor kills any child still recorded. HoldPort and PortIsFree let tests occupy or probe
 * ports.
 */
#include "e2e/AgentProcess.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvtest {
namespace {

// This is the pause between checks in WaitUntil, so a 1 s limit allows about 50 checks.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Checks the condition at once, then every kPollInterval. It returns true as soon as the condition
// holds, and false once the limit has passed with the condition still false. Even a zero limit
// runs the condition once.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Both values are put in network byte order; the port is cut to 16 bits first, so 65537 would
// become 1.
sockaddr_in IPv4Address(uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on that
// loopback port.
int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = IPv4Address(INADDR_LOOPBACK, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Nothing runs yet: the constructor only prepares the folders and writes kav.ini, and no process
// exists until Start or RunSecondInstance.
AgentProcess::AgentProcess(const std::string& extraSettings) {
    fs::create_directories(WorkDir());
    fs::create_directories(Root() / "doc");
    fs::create_directories(RuntimeDir());
    // The example web files give the agent pages to serve, which Request fetches as /index.html.
    fs::copy(KV_EXAMPLES_WEB, WorkDir(), fs::copy_options::recursive);
    // Both broker ports default to 1, where nothing listens, so a test that wants a broker must
    // override them; the agent's own port is learned later by WaitForPort.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"LogLevel", "3"},
        {"AppPort", "0"},
        {"AppPath", WorkDir().string()},
        {"AllowHosts", "127.0.0.1"},
        {"AllowFiles", "*.html;*.js;*.css;*.bin"},
        {"BrokerIP", "127.0.0.1"},
        {"BrokerPort", "1"},
        {"BrokerSecurePort", "1"},
        {"DefaultPage", "http://localhost:81/vclient/index.html"},
    };
    // Each line is split at its first '=': a key already present is replaced in place, and a new
    // key is appended at the end. A line without '=' is skipped. So "a=b=c" sets a to "b=c", and
    // "Modules=" keeps an empty value.
    std::istringstream extra(extraSettings);
    for (std::string line; std::getline(extra, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        auto found = std::find_if(settings.begin(), settings.end(), [&](const auto& entry) { return entry.first == key; });
        if (found != settings.end()) {
            found->second = value;
        } else {
            settings.emplace_back(key, value);
        }
    }
    // All settings go under the one [Kavlane] section, in default order, followed by any
    // additions.
    std::string ini = "[Kavlane]\n";
    for (const auto& [key, value] : settings) {
        ini += key + "=" + value + "\n";
    }
    WriteFile(WorkDir() / "kav.ini", ini);
}

// SIGKILL plus waitpid ensures no agent outlives the test. m_pid is -1 once WaitForExit has reaped
// the child, which skips this step.
AgentProcess::~AgentProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// In the child, it enters WorkDir, sets KV_RUNTIME_DIR, and appends stdout and stderr to
// agent-output.txt under Root, so several runs share one file. It then execs KV_SERVER_PATH. Exit
// code 127 means chdir or exec failed. The parent gets the pid back without waiting.
pid_t AgentProcess::Spawn(const std::vector<std::string>& arguments) const {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (chdir(WorkDir().c_str()) != 0) {
            _exit(127);
        }
        setenv("KV_RUNTIME_DIR", RuntimeDir().c_str(), 1);
        const int output = open((Root() / "agent-output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (output >= 0) {
            dup2(output, 1);
            dup2(output, 2);
        }
        // argv[0] is the server path, and the list ends with the null pointer that execv requires.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KV_SERVER_PATH));
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(KV_SERVER_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

void AgentProcess::Start(const std::vector<std::string>& arguments) { m_pid = Spawn(arguments); }

// Runs another agent in the same work directory and waits for it with no time limit. It returns
// that agent's exit code, or -1 when a signal ended it.
int AgentProcess::RunSecondInstance(const std::vector<std::string>& arguments) const {
    const pid_t pid = Spawn(arguments);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until port.js holds "var kvPort = N;" with N not 0 and a connection to N succeeds. m_port
// changes only then, so a timeout returns whatever m_port held before.
int AgentProcess::WaitForPort(std::chrono::seconds limit) {
    const std::regex pattern(R"(var kvPort = (\d+);)");
    WaitUntil(
        [&] {
            std::smatch match;
            const std::string content = ReadFile(Root() / "doc" / "port.js");
            if (!std::regex_search(content, match, pattern) || std::stoi(match[1]) == 0) {
                return false;
            }
            // The port is published just before the server listens on it.
            const int probe = ConnectLoopback(std::stoi(match[1]));
            if (probe < 0) {
                return false;
            }
            close(probe);
            m_port = std::stoi(match[1]);
            return true;
        },
        limit);
    return m_port;
}

// Sends all of the text, then reads until the agent closes the connection, which suits requests
// such as HTTP/1.0 whose answer ends with a close. A failed write stops the sending, but the
// reading still runs.
std::string AgentProcess::Request(const std::string& text) const {
    const int fd = ConnectLoopback(m_port);
    if (fd < 0) {
        return "<connect failed>";
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// Returns -1 without signalling when no child is recorded; otherwise it returns the result of
// WaitForExit.
int AgentProcess::Stop(int signal) {
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, signal);
    return WaitForExit();
}

int AgentProcess::WaitForExit(std::chrono::seconds limit) {
    int status = 0;
    // WNOHANG keeps waitpid from blocking, so WaitUntil can enforce the limit.
    const bool exited = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
    if (!exited) {
        return -1;
    }
    // Cleared so that the destructor and a later Stop leave the reaped pid alone.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins KvDebugLog.bak and KvDebug.log in that order, so a search such as WaitForLog covers both
// files.
std::string AgentProcess::Log() const {
    return ReadFile(WorkDir() / "KvDebugLog.bak") + ReadFile(WorkDir() / "KvDebug.log");
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::seconds limit) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
}

// Binds the port on every IPv4 address and listens. It returns the descriptor for the caller to
// close, or -1 when the bind or listen fails, for example when the port is taken.
int HoldPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = IPv4Address(INADDR_ANY, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port is released again at once, so another process can take it before the caller uses it.
bool PortIsFree(int port) {
    const int fd = HoldPort(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace kvtest
