#pragma once

// Umbrella header for extension modules: every class a module may use.
#include "device/KvSettings.h"
#include "log/KvLog.h"
