/*
 * Sets up a KvServer agent in a temporary folder of its own and drives it from a test. The
 * constructor builds the folder tree, copies the sample web pages and writes kav.ini. Spawn
 * assembles the command and passes Options' environment. WaitForPort must succeed before Request,
 * because Request connects to m_port, which stays 0 until then. Stop and WaitForExit end and reap
 * the process, and StatusValue and MappedFiles read /proc entries under Pid.
 */
#include "support/AgentProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "support/WaitUntil.h"

namespace fs = std::filesystem;

// A program that compiles this file with KV_WINDOWS_AGENT=1 runs the Windows
// agent of the build in KV_WIN_BUILD_DIR under Wine (KV_WINE_ENV, the
// prefix KV_WINEPREFIX or the build's own), and stops it with its Exit
// command posted by the Windows kvpost.exe, as Windows has no signals.
#ifndef KV_WINDOWS_AGENT
#define KV_WINDOWS_AGENT 0
// Both macros get their defaults here only when KV_WINDOWS_AGENT is not set, so UnderWine still
// compiles for a Linux-only test program.
#define KV_WINE_ENV ""
#endif

namespace kvtest {
namespace {

constexpr bool kWindowsAgent = KV_WINDOWS_AGENT != 0;

// The variable is read on each call; unset or empty throws, so every Windows-only helper fails
// before anything is spawned.
fs::path WindowsBuild() {
    const char* folder = std::getenv("KV_WIN_BUILD_DIR");
    if (folder == nullptr || *folder == '\0') {
        throw std::runtime_error("KV_WIN_BUILD_DIR names no Windows build (scripts/build-windows.sh)");
    }
    return folder;
}

// The poll period that WaitForPort and WaitForLog pass to WaitUntil.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// host and port are in host byte order and are converted here; the cast keeps the low 16 bits of
// port, so 65616 becomes 80.
sockaddr_in IPv4Address(uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Returns a connected descriptor, or -1 after closing the socket; SOCK_CLOEXEC keeps it out of
// agents spawned later.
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

// The folders must exist before the copy and the kav.ini write below; the copy lands in WorkDir,
// which is also the agent's working directory in Spawn.
AgentProcess::AgentProcess(const std::string& extraSettings) {
    fs::create_directories(WorkDir());
    fs::create_directories(Root() / "doc");
    fs::create_directories(RuntimeDir());
    fs::copy(KV_EXAMPLES_WEB, WorkDir(), fs::copy_options::recursive);
    const Settings defaults = {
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
    // The extraSettings lines replace or add to these defaults before the whole text is written.
    WriteFile(WorkDir() / "kav.ini", SettingsText(WithOverrides(defaults, extraSettings)));
}

AgentProcess::~AgentProcess() = default;

bool AgentIsWindows() { return kWindowsAgent; }

// ChildProcess passes the first element to execve, which searches no PATH, so KV_WINE_ENV must be
// a path to an executable.
std::vector<std::string> UnderWine(const fs::path& program) {
    return {KV_WINE_ENV, "run", "--default-prefix", (WindowsBuild() / "wine").string(), program.string()};
}

fs::path WindowsProgram(const std::string& name) { return WindowsBuild() / "bin" / name; }

// Copying agentOptions gives kvpost the same KV_RUNTIME_DIR and extra variables as the agent, so
// it reaches that agent's session. The result is ChildProcess::Wait's, which is kTimedOut after 60
// seconds.
int PostExitCommand(const SpawnOptions& agentOptions, const fs::path& output) {
    std::vector<std::string> post = UnderWine(WindowsProgram("kvpost.exe"));
    post.insert(post.end(), {"--class", "Jynet", "--title", "Jynet", "--command", "40001"});
    SpawnOptions options = agentOptions;
    options.outputFile = output;
    options.errorFile = output;
    return ChildProcess(post, options).Wait(std::chrono::seconds(60));
}

// KV_RUNTIME_DIR comes first, then the SetEnvironment pairs in call order; Spawn adds the working
// directory and output files.
SpawnOptions AgentProcess::Options() const {
    SpawnOptions options;
    options.environment = {{"KV_RUNTIME_DIR", RuntimeDir().string()}};
    options.environment.insert(options.environment.end(), m_environment.begin(), m_environment.end());
    return options;
}

// Appended, never replaced, and read only when Spawn builds Options, so it affects agents started
// after the call.
void AgentProcess::SetEnvironment(const std::string& name, const std::string& value) {
    m_environment.emplace_back(name, value);
}

// A non-empty m_program wins over both built-in commands. Every spawn, second instances included,
// appends its output and errors to the same agent-output.txt.
std::unique_ptr<ChildProcess> AgentProcess::Spawn(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = m_program;
    if (command.empty()) {
        command = kWindowsAgent ? UnderWine(WindowsProgram("KvServer.exe")) : std::vector<std::string>{KV_SERVER_PATH};
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    SpawnOptions options = Options();
    options.workDir = WorkDir();
    options.outputFile = Root() / "agent-output.txt";
    options.errorFile = options.outputFile;
    return std::make_unique<ChildProcess>(command, options);
}

// Assigning over an earlier process runs that ChildProcess's destructor, which kills and reaps it.
void AgentProcess::Start(const std::vector<std::string>& arguments) { m_process = Spawn(arguments); }

// Before Start, Pid is -1, so "/proc/-1/status" fails to open, no line is read and -1 comes back.
// The key includes the colon, so "VmRSS" matches only its own field. strtol skips the blanks:
// "VmRSS:   1234 kB" gives 1234.
long AgentProcess::StatusValue(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
    const std::string key = field + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

// Lines with no path, such as anonymous mappings, are skipped, and the set keeps one name for a
// file mapped several times.
std::set<std::string> AgentProcess::MappedFiles() const {
    std::set<std::string> files;
    std::istringstream maps(ReadFile("/proc/" + std::to_string(Pid()) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field, the only one that starts with "/".
        const size_t path = line.find('/');
        if (path != std::string::npos) {
            files.insert(line.substr(path));
        }
    }
    return files;
}

// The second process is owned only here; if it outlives the 60 seconds, Wait gives kTimedOut and
// the destructor kills and reaps it.
int AgentProcess::RunSecondInstance(const std::vector<std::string>& arguments) const {
    return Spawn(arguments)->Wait(std::chrono::seconds(60));
}

// WaitUntil's result is ignored: if the limit passes, the previous m_port, 0 on the first call, is
// returned.
int AgentProcess::WaitForPort(std::chrono::seconds limit) {
    const std::regex pattern(R"(var kvPort = (\d+);)");
    WaitUntil(
        [&] {
            std::smatch match;
            const std::string content = ReadFile(Root() / "doc" / "port.js");
            // A file naming port 0 counts as not yet published.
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
        limit, kPollInterval);
    return m_port;
}

// Writes until all text is sent or a write fails, then reads until end of file or an error, so it
// returns only once the agent closes the connection or reading fails.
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

// On the Windows agent, signal is unused; if kvpost fails, -1 is returned with the agent still
// running.
int AgentProcess::Stop(int signal) {
    if (!m_process) {
        return -1;
    }
    if (kWindowsAgent) {
        // Every stop is the Exit command there.
        if (PostExitCommand(Options(), Root() / "kvpost-output.txt") != 0) {
            return -1;
        }
    } else {
        m_process->Signal(signal);
    }
    return WaitForExit();
}

// On timeout m_process is kept, so a later Stop or WaitForExit can try again. Once reaped it is
// released, so Pid turns -1 and further calls return -1. A death by signal yields
// ChildProcess::kNotExited.
int AgentProcess::WaitForExit(std::chrono::seconds limit) {
    if (!m_process) {
        return -1;
    }
    const int result = m_process->Wait(limit);
    if (result == ChildProcess::kTimedOut) {
        return -1;
    }
    m_process.reset();
    return result;
}

std::string AgentProcess::Log() const {
    // The backup comes first, so older text precedes newer in the result.
    return ReadFile(WorkDir() / "KvDebugLog.bak") + ReadFile(WorkDir() / "KvDebug.log");
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::seconds limit) const {
    // Both log files are read again at each 20 ms poll until text appears or limit passes.
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit, kPollInterval);
}

// Binds on every interface, not only loopback; the caller owns and must close the listening
// descriptor.
int HoldPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = IPv4Address(INADDR_ANY, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port counts as free only when bind and listen both succeed; the socket is closed at once.
bool PortIsFree(int port) {
    const int fd = HoldPort(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace kvtest
