#pragma once

#include "platform/CriticalSection.h"

// The process-wide lock that guards the record files; every request record
// carries it to the modules.
[[nodiscard]] platform::CriticalSection& SharedDataLock();
