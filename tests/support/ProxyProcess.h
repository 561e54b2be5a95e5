#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace kvtest {

// A real proxy from the system's packages, run in the foreground on
// 127.0.0.1 on a port that was free, with its configuration, its output and
// its log in a folder of its own: tinyproxy as the HTTP proxy (CONNECT
// allowed to every port, Basic authentication when a user is given),
// microsocks as the SOCKS 5 server (user name and password when a user is
// given). A program that is missing or does not get ready throws, so the
// test fails. Stopped (SIGTERM, then reaped) with the object.
class ProxyProcess {
public:
    enum class Kind { kHttp, kSocks };

    // The Via name tinyproxy gives itself in the answers it passes on.
    static constexpr const char* kViaName = "kvtest-proxy";

    explicit ProxyProcess(Kind kind, const std::string& user = "", const std::string& password = "");
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    [[nodiscard]] uint16_t Port() const { return m_port; }
    // The proxy's address as the proxy variables take it ("http://" or
    // "socks5://"), with "credentials@" when given.
    [[nodiscard]] std::string Url(const std::string& credentials = "") const;
    // What the program logged so far (tinyproxy: its log file, one line per
    // request among others; microsocks: its output).
    [[nodiscard]] std::string Log() const;

private:
    bool Start(const std::string& user, const std::string& password);

    Kind m_kind;
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_port = 0;
};

}  // namespace kvtest
