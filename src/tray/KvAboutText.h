#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/KvCoreExport.h"

// The module table as the device sees it (device/KvModuleList.h).
class KvModuleList;

namespace kv {

// The text of the About box: who makes the agent, where to find them, the
// agent's version and every entry of the module table with its version.
// Exported for the desktop tray plugin, whose About box logs its text.
class KV_CORE_EXPORT KvAboutText {
public:
    // Where users get help; shown as one line each.
    static constexpr const char* kSupportAddress = "support@jynetwork.example";
    static constexpr const char* kWebSite = "http://www.jynetwork.example/";
    // The version the About box names; the product's, not a build number.
    static constexpr const char* kVersion = "3.5.0";
    static constexpr const char* kNoModules = "No modules intialized.";
    // The box holds at most kBufferSize - 1 characters; more is cut.
    static constexpr std::size_t kBufferSize = 4096;

    // The text for the table, or kNoModules when it is missing or empty.
    [[nodiscard]] static std::string Build(const KvModuleList* modules);

    // The text on one log line: "\\", CR and LF written as \\, \r and \n.
    [[nodiscard]] static std::string ForLog(std::string_view text);
};

}  // namespace kv
