#pragma once

#include <cstdio>
#include <string>

#include "platform/WindowMessages.h"

namespace kvtest {

// One line of a window's recording: message number (hex), wParam, lParam,
// origin; the same lines as RecordingWindow.h writes on Linux.
inline std::string RecordLine(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam, bool foreign) {
    char line[96];
    std::snprintf(line, sizeof(line), "%x %llu %lld %s\n", message, static_cast<unsigned long long>(wParam),
                  static_cast<long long>(lParam), foreign ? "foreign" : "local");
    return line;
}

}  // namespace kvtest
