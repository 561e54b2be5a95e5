/*
 * Saves the named environment variables when the guard is made and restores them when it ends.
 * Every change goes through SetEnv or UnsetEnv and then Changed, so a new TZ takes effect at once.
 * Set and Unset first check the name against the guarded list and throw logic_error for any other
 * name.
 */
#include "support/Environment.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/EnvironmentVariable.h"

namespace kvtest {

namespace {

void Changed(const std::string& name) {
    if (name == "TZ") {
        RereadTimeZone();
    }
}

}  // namespace

EnvironmentGuard::EnvironmentGuard(std::vector<std::string> names) : m_names(std::move(names)) {
    for (const std::string& name : m_names) {
        const char* value = std::getenv(name.c_str());
        // A variable that was not set is saved as nullopt, so the destructor removes it rather
        // than setting it to an empty string. A name listed twice keeps a single entry.
        m_saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
}

EnvironmentGuard::~EnvironmentGuard() {
    for (const auto& [name, value] : m_saved) {
        if (value) {
            SetEnv(name, *value);
        } else {
            UnsetEnv(name);
        }
        // Runs after restoring as well, so a TZ given back is re-read before the guard is gone.
        Changed(name);
    }
}

void EnvironmentGuard::Check(const std::string& name) const {
    if (std::find(m_names.begin(), m_names.end(), name) == m_names.end()) {
        throw std::logic_error("environment variable not guarded: " + name);
    }
}

void EnvironmentGuard::Set(const std::string& name, const std::string& value) {
    Check(name);
    SetEnv(name, value);
    Changed(name);
}

void EnvironmentGuard::Unset(const std::string& name) {
    Check(name);
    UnsetEnv(name);
    Changed(name);
}

void EnvironmentGuard::UnsetAll() {
    for (const std::string& name : m_names) {
        Unset(name);
    }
}

}  // namespace kvtest
