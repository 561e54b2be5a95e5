#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// One thing a settings check found.
struct KvSettingsFinding {
    enum class Severity { kError, kWarning };
    Severity severity = Severity::kError;
    int line = 0;  // from 1; 0 for the file as a whole
    std::string text;
};

// Reads a settings file as the agent would, through the settings store's
// reader and its key table, and tells what the agent would make of it, one
// finding each: a file that is no settings file at all (not there, not
// readable, not text, no entries), no [Kavlane] section, unknown keys (with
// the known key nearest in spelling), values that are not numbers where
// numbers are wanted, values out of range (ports, intervals, levels), a web
// root (AppPath) that is missing or no readable folder, a missing broker
// host or port. Errors are what makes the agent go wrong; warnings what it
// ignores. It only reads: it starts nothing and writes nothing, not even the
// debug log.
class KvSettingsCheck {
public:
    // Heartbeat intervals the agent takes (outside them it uses 60000 ms).
    static constexpr long kHeartbeatMin = 10000;
    static constexpr long kHeartbeatMax = 3600000;
    // An unknown key is taken for a misspelling of a known one at most this
    // many edits away (fewer for short keys).
    static constexpr std::size_t kMaxSuggestionDistance = 3;

    explicit KvSettingsCheck(std::string path) : m_path(std::move(path)) {}

    // The findings: those of a line in the file's order, then those of the
    // file as a whole.
    [[nodiscard]] std::vector<KvSettingsFinding> Run() const;

    // "<path>:<line>: error: <text>", or "<path>: warning: <text>" for the
    // file as a whole.
    [[nodiscard]] std::string Format(const KvSettingsFinding& finding) const;

    // Why the file holds no settings (not there, not readable, not text, not
    // one "key=value" or "[section]" line), or nothing when it does or is
    // empty: what the agent's start-up says of its kav.ini.
    [[nodiscard]] static std::optional<std::string> NotASettingsFile(const std::string& path);

    // The known key an unknown one is most likely a misspelling of, or nothing.
    [[nodiscard]] static std::optional<std::string> NearestKey(std::string_view key);
    // Edits (insert, delete, replace one character) from a to b, ASCII letter
    // case ignored.
    [[nodiscard]] static std::size_t EditDistance(std::string_view a, std::string_view b);

private:
    std::string m_path;
};

}  // namespace kv
