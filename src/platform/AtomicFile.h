#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <functional>
#include <optional>
#include <string>

namespace platform {

// A small file that is only ever replaced whole: read in one go, and
// rewritten through a temporary file in its folder that takes its place by a
// rename. Writers are serialised across threads and processes, so readers see
// the old or the new content, never a mixture, and no write is lost.
// Temporary files of a writer killed mid-write are removed by the next one.
class AtomicFile {
public:
    AtomicFile() = delete;

    enum class ReadStatus { kOk, kMissing, kError };

    // The whole content of the file at path (relative: from the current
    // directory).
    [[nodiscard]] static ReadStatus Read(const std::string& path, std::string& content);

    // The new content for the current one (empty when the file is missing);
    // nullopt leaves the file as it is.
    using Edit = std::function<std::optional<std::string>(const std::string& current)>;

    // Under the writers' lock, reads the file and replaces it with what edit
    // makes of it; a new file gets the user's default access, a replaced one
    // keeps its own (Linux: its mode). True when edit left the file alone or
    // the new content is in place; false when the file could not be read
    // (it is then never overwritten), the path names no file in a folder, or
    // the write failed (the old file stays).
    [[nodiscard]] static bool Rewrite(const std::string& path, const Edit& edit);
};

}  // namespace platform
