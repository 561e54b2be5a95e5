#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/KvExport.h"

// The end of the debug log ("KvDebug.log" in the current directory) as it was
// written, for pages that show it. The file is read under the log mutex, so no
// line is seen half-written, and only its last bytes are read, so the memory a
// read takes is bounded whatever the file's size.
class KV_SDK_EXPORT KvLogTail {
public:
    static constexpr std::size_t kDefaultBytes = 64 * 1024;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;  // a larger request reads this much

    // The last maxLines whole lines (without their line feeds), oldest first,
    // found in the last maxBytes of the file. A line cut by the start of the
    // part read is left out; empty when there is no log. When the log mutex
    // cannot be had in time the file is read without it.
    [[nodiscard]] static std::vector<std::string> Read(std::size_t maxLines, std::size_t maxBytes = kDefaultBytes);
};
