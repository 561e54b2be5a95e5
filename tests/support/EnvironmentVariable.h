#pragma once

#include <string>

namespace kvtest {

// One variable of this process's environment set or removed in the way of
// the system (support/EnvironmentVariable.cc, support/win32/EnvironmentVariable.cc),
// so that std::getenv sees it at once.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// Has the C library read TZ again.
void RereadTimeZone();

}  // namespace kvtest
