#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace kvtest {

// The reference broker (kvbroker) as a real process on 127.0.0.1 with ports
// the system chose (or the ports given, for a broker that takes the place of
// one that ended), and its admin page. Ended (SIGTERM, then reaped) with the
// object; its record file lives in a folder of its own.
class LiveBroker {
public:
    explicit LiveBroker(const std::vector<std::string>& extraArguments = {});
    LiveBroker(uint16_t plainPort, uint16_t securePort, const std::vector<std::string>& extraArguments = {});
    ~LiveBroker();
    LiveBroker(const LiveBroker&) = delete;
    LiveBroker& operator=(const LiveBroker&) = delete;

    [[nodiscard]] uint16_t PlainPort() const { return m_plainPort; }
    [[nodiscard]] uint16_t SecurePort() const { return m_securePort; }
    // Ends the broker at once (SIGKILL), as a crash would, and reaps it.
    void Kill();

    // Body of an admin page answer (path with query); throws when the page
    // cannot be had. *status receives the HTTP status when given.
    std::string Admin(const std::string& pathAndQuery, int* status = nullptr) const;
    // Raw bytes of request n (from 1), as the broker received them.
    [[nodiscard]] std::string RequestText(int n) const;
    [[nodiscard]] int RequestCount() const;
    // "plain" or "tls" for request n, from the record file.
    [[nodiscard]] std::string RequestTransport(int n) const;

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_plainPort = 0;
    uint16_t m_securePort = 0;
    uint16_t m_adminPort = 0;
};

// The text of the agent's request for a path: request line, User-Agent, a
// blank line and the empty line, all ended by single line feeds.
[[nodiscard]] std::string AgentRequest(const std::string& path, bool secure, const std::string& agent = "ZezerEzoz");

}  // namespace kvtest
