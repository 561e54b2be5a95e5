/*
 * Runs kvbroker as a child process with captured output and learns its plain, secure and admin
 * ports from the first line it prints. It then talks to the broker's admin page with one HTTP/1.0
 * GET per call over loopback. Port 0 lets the system choose, and the admin port is always 0.
 * Recorded requests are read either through the admin page or straight from record.txt in the
 * broker's own temporary folder. The destructor sends SIGTERM and waits for the child; Kill sends
 * SIGKILL instead.
 */
#include "support/LiveBroker.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace kvtest {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

uint16_t PortAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) {
        throw std::runtime_error("no " + key + " port in: " + line);
    }
    // Parses the digits after "key=": for "plain=40123 secure=40124" and key "plain" this gives
    // 40123, because atoi stops at the first character that is not a digit.
    return static_cast<uint16_t>(std::atoi(line.c_str() + at + key.size() + 1));
}

}  // namespace

LiveBroker::LiveBroker(const std::vector<std::string>& extraArguments) : LiveBroker(0, 0, extraArguments) {}

LiveBroker::LiveBroker(uint16_t plainPort, uint16_t securePort, const std::vector<std::string>& extraArguments)
    : m_dir("kvbroker") {
    std::vector<std::string> arguments = {KVBROKER_PATH,
                                          "--plain-port",
                                          std::to_string(plainPort),
                                          "--secure-port",
                                          std::to_string(securePort),
                                          "--admin-port",
                                          "0",
                                          "--record",
                                          (m_dir.Path() / "record.txt").string(),
                                          "--quiet"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    SpawnOptions options;
    options.captureOutput = true;
    m_process = std::make_unique<ChildProcess>(arguments, options);
    const std::string line = m_process->ReadLine(kStartTimeout);
    // A line without a trailing line feed means the output ended, or 20 seconds passed, before the
    // broker printed its ports.
    if (line.empty() || line.back() != '\n') {
        throw std::runtime_error("kvbroker did not get ready: " + line);
    }
    m_plainPort = PortAfter(line, "plain");
    m_securePort = PortAfter(line, "secure");
    m_adminPort = PortAfter(line, "admin");
}

LiveBroker::~LiveBroker() { m_process->Stop(SIGTERM); }

void LiveBroker::Kill() { m_process->Stop(SIGKILL); }

std::string LiveBroker::Admin(const std::string& pathAndQuery, int* status) const {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_adminPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("admin connect failed");
    }
    // Each recv waits at most 30 seconds, so a broker that stops answering ends the read loop
    // instead of holding the test.
    const timeval timeout{30, 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + pathAndQuery + " HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL keeps a connection the broker closed from raising SIGPIPE in the test. A short
    // send counts as a failure.
    if (send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("admin send failed");
    }
    std::string answer;
    char buffer[4096];
    // Under HTTP/1.0 the broker closes the connection after answering, so reading until recv
    // returns 0 or fails collects the whole answer.
    for (ssize_t count; (count = recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(count));
    }
    // The status code starts at offset 9, after "HTTP/1.0 " in a line such as "HTTP/1.0 200 OK".
    // An answer of 12 bytes or fewer gives 0.
    if (status != nullptr) {
        *status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    }
    const size_t body = answer.find("\r\n\r\n");
    // When no blank line separates headers from body, the whole answer is returned.
    return body == std::string::npos ? answer : answer.substr(body + 4);
}

std::string LiveBroker::RequestText(int n) const { return Admin("/admin/request?n=" + std::to_string(n)); }

// The count page's body is parsed as a number; a body that does not start with digits gives 0.
int LiveBroker::RequestCount() const { return std::atoi(Admin("/admin/count").c_str()); }

std::string LiveBroker::RequestTransport(int n) const {
    const std::string record = ReadFile(m_dir.Path() / "record.txt");
    const std::string header = "=== request " + std::to_string(n) + " ";
    const size_t at = record.find(header);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + header.size();
    // The transport is the word after the header, up to the next space: "=== request 2 tls ..."
    // gives "tls". The header's trailing space keeps request 1 from matching "=== request 12 ".
    // With no later space, the rest of the record is taken.
    return record.substr(start, record.find(' ', start) - start);
}

std::string AgentRequest(const std::string& path, bool secure, const std::string& agent) {
    // The secure form ends its request line with " SSL/3.1" instead of " HTTP/1.0". The line
    // holding a single space comes before the empty line.
    return "GET " + path + (secure ? " SSL/3.1" : " HTTP/1.0") + "\nUser-Agent: " + agent + "/3.5.0\n \n\n";
}

}  // namespace kvtest
