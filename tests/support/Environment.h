#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// The variables the device reads its system proxy from.
inline const std::vector<std::string> kProxyVariables = {"all_proxy",   "ALL_PROXY",   "http_proxy", "HTTP_PROXY",
                                                         "https_proxy", "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

// Saves the named environment variables and gives each its saved value back
// (or removes it, when it was not set) when the object ends. Set and Unset
// change only variables the guard saved. TZ is re-read by the C library
// (tzset) whenever it changes.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::vector<std::string> names);
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);
    // Removes every saved variable.
    void UnsetAll();

private:
    void Check(const std::string& name) const;

    std::vector<std::string> m_names;
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace kvtest
