/*
 * Runs the reference broker as a child process for transport tests and talks to it. The
 * constructor starts the broker on system-chosen ports with a request record file in a private
 * directory, reads the single ready line it prints on stdout, and takes the three ports from it.
 * The destructor signals and reaps the broker. Admin sends one HTTP/1.0 GET to the admin port and
 * returns the body; RequestText and RequestCount build on it, while RequestTransport reads the
 * record file itself. AgentRequest builds the text the agent is expected to send, for comparison
 * with what the broker recorded.
 */
#include "LiveBroker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace kvtest {

namespace {

// Bounds each wait for one byte of the ready line, not the whole start-up.
constexpr int kStartTimeoutMs = 20000;

// Reads the ready line from the broker's stdout.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    // Reads one byte at a time so nothing after the line feed is consumed, and stops at 512
    // characters. A failed read or end of file ends the line with whatever was read.
    while (line.size() < 512) {
        pollfd ready{fd, POLLIN, 0};
        // A result of 0 is a timeout and a negative result is an error; both throw, so a broker
        // that never gets ready fails the test instead of hanging it.
        if (poll(&ready, 1, kStartTimeoutMs) <= 0) {
            throw std::runtime_error("kvbroker did not get ready");
        }
        if (read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

uint16_t PortAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) {
        throw std::runtime_error("no " + key + " port in: " + line);
    }
    // atoi reads the digits after key= up to the first non-digit, so in plain=4001 secure=4002 the
    // key plain gives 4001. If no digits follow, the result is 0.
    return static_cast<uint16_t>(std::atoi(line.c_str() + at + key.size() + 1));
}

}  // namespace

LiveBroker::LiveBroker(const std::vector<std::string>& extraArguments) : m_dir("kvbroker") {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd broker. The stdout that dup2 creates in the
    // child is a new descriptor without the flag, so it survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Port 0 lets the system pick each listening port; the broker reports the chosen ports on its
    // ready line.
    std::vector<std::string> arguments = {KVBROKER_PATH,   "--plain-port", "0", "--secure-port", "0",
                                          "--admin-port", "0",            "--record",
                                          (m_dir.Path() / "record.txt").string(), "--quiet"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // argv points into the strings held by arguments, which stay alive until execv. The trailing
    // nullptr ends the list as execv requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    m_pid = fork();
    // If execv returns, it failed, and _exit ends the forked copy without running the parent's
    // atexit handlers or flushing its streams.
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Closing the parent's write end lets the read end see end of file if the broker exits without
    // a line. The read end is wrapped before the fork check, so it is closed on the throw as well.
    close(out[1]);
    const platform::UniqueFd readEnd(out[0]);
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    const std::string line = ReadLine(readEnd.Get());
    m_plainPort = PortAfter(line, "plain");
    m_securePort = PortAfter(line, "secure");
    m_adminPort = PortAfter(line, "admin");
}

LiveBroker::~LiveBroker() {
    // Only a started broker is signalled. waitpid is retried when a signal interrupts it, so the
    // child gets reaped.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string LiveBroker::Admin(const std::string& pathAndQuery, int* status) const {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_adminPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("admin connect failed");
    }
    // A 30-second receive timeout ends the read loop if the broker never closes the connection.
    const timeval timeout{30, 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + pathAndQuery + " HTTP/1.0\r\n\r\n";
    if (send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("admin send failed");
    }
    std::string answer;
    char buffer[4096];
    // Reads until the broker closes the connection or a receive fails; an HTTP/1.0 server closes
    // after its answer.
    for (ssize_t count; (count = recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(count));
    }
    // The status is read from offset 9, after HTTP/1.x and a blank, so HTTP/1.0 200 OK gives 200.
    // An answer of 12 characters or fewer gives 0.
    if (status != nullptr) {
        *status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    }
    const size_t body = answer.find("\r\n\r\n");
    // The body starts after the first empty line; an answer without one is returned whole.
    return body == std::string::npos ? answer : answer.substr(body + 4);
}

std::string LiveBroker::RequestText(int n) const { return Admin("/admin/request?n=" + std::to_string(n)); }

// A body of 7 and a line feed gives 7, and an empty body gives 0.
int LiveBroker::RequestCount() const { return std::atoi(Admin("/admin/count").c_str()); }

std::string LiveBroker::RequestTransport(int n) const {
    const std::string record = ReadFile(m_dir.Path() / "record.txt");
    // The trailing blank in the header keeps a search for request 1 from matching request 10.
    const std::string header = "=== request " + std::to_string(n) + " ";
    const size_t at = record.find(header);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + header.size();
    // The transport is the word up to the next blank, as in === request 2 plain ===. When there is
    // no request n, the result is empty.
    return record.substr(start, record.find(' ', start) - start);
}

std::string AgentRequest(const std::string& path, bool secure, const std::string& agent) {
    // Uses single line feeds and a header line holding one blank before the final empty line. The
    // secure form names SSL/3.1 in place of HTTP/1.0, and /3.5.0 is appended to the agent.
    return "GET " + path + (secure ? " SSL/3.1" : " HTTP/1.0") + "\nUser-Agent: " + agent + "/3.5.0\n \n\n";
}

}  // namespace kvtest
