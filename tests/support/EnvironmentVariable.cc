/*
 * Sets (replacing any value), removes and re-reads variables with the POSIX calls setenv, unsetenv
 * and tzset.
 */
#include "support/EnvironmentVariable.h"

#include <cstdlib>
#include <ctime>

namespace kvtest {

void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

void RereadTimeZone() { tzset(); }

}  // namespace kvtest
