/*
 * Starts tinyproxy or microsocks on a loopback port the system reported free, then polls until
 * that port accepts connections or the program ends. A failed start is stopped and retried on a
 * new port, up to three attempts in all, before the constructor throws with the proxy's log.
 * Programs are looked up along PATH, followed by the sbin folders. The configuration, the output
 * and tinyproxy's log all live in the proxy's own temporary folder.
 */
#include "support/ProxyProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/WaitUntil.h"

namespace kvtest {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
// Another program may take the port between our probe and the proxy's bind.
constexpr int kStartAttempts = 3;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the system just handed out and took back.
uint16_t FreePort() {
    // Binding to port 0 makes the system pick a port, which getsockname reads back. The probe
    // closes on return, leaving the port free for the proxy to bind.
    platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (!probe.Valid() || bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
    platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    // A successful connect means something listens on the port; the probe socket closes at once.
    return probe.Valid() && connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The program's path from PATH, as a shell would find it; throws when it is not installed.
std::string Program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH unset, /usr/bin and /bin are searched; the sbin folders are always appended last.
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    rest += ":/usr/sbin:/sbin";
    while (!rest.empty()) {
        const size_t end = rest.find(':');
        const std::string folder = rest.substr(0, end);
        // The last folder has no ':' after it, so rest becomes empty and the loop ends. Empty
        // folders, as from "::", are skipped below.
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // The first candidate the test's user may execute wins, as in a shell's search.
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    throw std::runtime_error(name + " is not installed (scripts/setup.sh lists its package)");
}

}  // namespace

ProxyProcess::ProxyProcess(Kind kind, const std::string& user, const std::string& password)
    : m_kind(kind), m_dir(kind == Kind::kHttp ? "kvtinyproxy" : "kvmicrosocks") {
    // A failed Start has already stopped and released its child, so each attempt begins with a new
    // port and a new process.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (Start(user, password)) {
            return;
        }
    }
    // Log reads whatever the folder holds after the last attempt.
    throw std::runtime_error("the proxy did not get ready: " + Log());
}

ProxyProcess::~ProxyProcess() {
    if (m_process) {
        // Waits up to 10 seconds rather than Stop's default of 30.
        m_process->Stop(SIGTERM, std::chrono::seconds(10));
    }
}

bool ProxyProcess::Start(const std::string& user, const std::string& password) {
    // A fresh port on each call means a retry never reuses a port another program took.
    m_port = FreePort();
    const std::filesystem::path output = m_dir.Path() / "output.txt";
    std::vector<std::string> arguments;
    if (m_kind == Kind::kHttp) {
        // No User, Group or PidFile: it stays the test's user and leaves nothing outside the folder.
        std::string config = "Port " + std::to_string(m_port) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\nLogLevel Connect\nLogFile \"" +
                             (m_dir.Path() / "tinyproxy.log").string() + "\"\nViaProxyName \"" + kViaName + "\"\n";
        // BasicAuth is written only when a user is given.
        if (!user.empty()) {
            config += "BasicAuth " + user + " " + password + "\n";
        }
        const std::filesystem::path file = m_dir.Path() / "tinyproxy.conf";
        WriteFile(file, config);
        // -d keeps tinyproxy in the foreground, so the child that is waited for and stopped is the
        // proxy itself.
        arguments = {Program("tinyproxy"), "-d", "-c", file.string()};
    } else {
        // Listen address and port are given on the command line; microsocks takes no configuration
        // file here.
        arguments = {Program("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(m_port)};
        if (!user.empty()) {
            // -u and -P make microsocks require this user name and password.
            arguments.insert(arguments.end(), {"-u", user, "-P", password});
        }
    }
    SpawnOptions options;
    options.outputFile = output;
    // Standard output and error append to one file, which is also what Log returns for microsocks.
    options.errorFile = output;
    m_process = std::make_unique<ChildProcess>(arguments, options);
    // A zero-timeout Wait checks whether the program has ended without blocking. The condition
    // holds once the port accepts or the program is gone.
    const bool ready = WaitUntil(
        [this] { return Accepts(m_port) || m_process->Wait(std::chrono::milliseconds(0)) != ChildProcess::kTimedOut; },
        kStartTimeout);
    // An early exit leaves the child reaped by that Wait, so Reaped separates it from a listening
    // proxy. A WaitUntil timeout also counts as failure.
    if (ready && !m_process->Reaped()) {
        return true;
    }
    // The child is stopped and freed before the next attempt makes a new one.
    m_process->Stop(SIGTERM, std::chrono::seconds(10));
    m_process.reset();
    return false;
}

std::string ProxyProcess::Url(const std::string& credentials) const {
    return std::string(m_kind == Kind::kHttp ? "http://" : "socks5://") +
           (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(m_port);
}

std::string ProxyProcess::Log() const {
    // microsocks writes no log file, so its output file is read instead.
    return ReadFile(m_dir.Path() / (m_kind == Kind::kHttp ? "tinyproxy.log" : "output.txt"));
}

}  // namespace kvtest
