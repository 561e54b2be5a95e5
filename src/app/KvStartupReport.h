#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// A short account of the start-up and of the stop on standard error, one line
// each, for the person who started the agent (the log may well be off).
// Nothing here changes what the agent does; quiet turns every line off.
class KvStartupReport {
public:
    explicit KvStartupReport(bool quiet) : m_quiet(quiet) {}

    // Before the configuration is read: where the agent was started.
    void Started(const char* version);
    // After it: which kav.ini is in use and how it was found.
    void Settings();
    void WebRoot(const std::string& webRoot);
    void Listening(uint16_t configuredPort, uint16_t boundPort);
    void PortFile(uint16_t boundPort);
    void Log();
    void Login(int result);
    // A start-up that ends, with its reason.
    void Ending(const std::string& reason);

    // The stop: its reason, the logout's result (none: the device was not
    // logged in), and its end.
    void Stopping(const char* reason);
    void Logout(std::optional<int> result);
    void Stopped();

private:
    void Line(const std::string& text) const;

    bool m_quiet;
    std::string m_startFolder;
};

}  // namespace kv
