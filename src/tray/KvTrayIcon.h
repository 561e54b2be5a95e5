#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "platform/KvCoreExport.h"

namespace kv {

// The tray icon's images: PNG files of a few sizes and an SVG, installed
// with the agent ("<name>-<size>.png", "<name>.svg").
// Exported for the desktop tray plugin, which shows the images.
class KV_CORE_EXPORT KvTrayIcon {
public:
    static constexpr int kSizes[] = {16, 22, 32, 48};

    // The folder of the images: beside the installed agent, else the one of
    // the source tree it was built from; empty when neither holds them.
    [[nodiscard]] static std::string Folder();
    // The name of the images of an icon resource; empty for an unknown one.
    [[nodiscard]] static std::string Name(uint32_t iconId);
    // The PNG of that icon at size x size; empty when it is not there.
    [[nodiscard]] static std::string File(uint32_t iconId, int size);
    // Every PNG there is of that icon, smallest first.
    [[nodiscard]] static std::vector<std::string> Files(uint32_t iconId);
};

}  // namespace kv
