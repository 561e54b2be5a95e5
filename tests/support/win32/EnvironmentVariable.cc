// The Windows run-time library has no setenv: _putenv_s sets a variable, and
// an empty value removes it (Windows has no variable with an empty value).
#include "support/EnvironmentVariable.h"

#include <cstdlib>
#include <ctime>

namespace kvtest {

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

void RereadTimeZone() { _tzset(); }

}  // namespace kvtest
