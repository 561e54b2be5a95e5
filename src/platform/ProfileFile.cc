#include "platform/ProfileFile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AtomicFile.h"

#include "platform/ProfileText.h"

// The format is the same on every platform; the file is read and replaced
// through AtomicFile, the back-end's.

namespace platform {
namespace {

// ---- parsing ----------------------------------------------------------------

// The rules are ProfileText's, shared with the settings check.
using Line = ProfileText::Line;

std::string_view Trim(std::string_view text) { return ProfileText::Trim(text); }
bool EqualNoCase(std::string_view a, std::string_view b) { return ProfileText::EqualNoCase(a, b); }
std::optional<std::string_view> SectionName(std::string_view text) { return ProfileText::SectionName(text); }
bool IsComment(std::string_view text) { return ProfileText::IsComment(text); }

// Position of the "=" of a "key=value" line whose key matches, or npos.
std::size_t MatchKey(std::string_view text, std::string_view key) {
    if (IsComment(text)) {
        return std::string_view::npos;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !EqualNoCase(Trim(text.substr(0, eq)), key)) {
        return std::string_view::npos;
    }
    return eq;
}

// Where a key sits: its first line in any section of the name (sections of one
// name count as one), the "=" in that line, and the first such section header.
struct Located {
    std::size_t keyLine = std::string_view::npos;
    std::size_t eq = std::string_view::npos;
    std::size_t firstHeader = std::string_view::npos;  // first matching "[section]"
};

// inSection, when given, receives for each line whether it lies in a section of
// the name (headers excluded).
Located Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key,
               std::vector<bool>* inSection) {
    Located found;
    bool inside = false;
    if (inSection != nullptr) {
        inSection->assign(lines.size(), false);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines[i].text)) {
            inside = EqualNoCase(*name, section);
            if (inside && found.firstHeader == std::string_view::npos) {
                found.firstHeader = i;
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        if (inSection != nullptr) {
            (*inSection)[i] = true;
        }
        if (found.keyLine == std::string_view::npos) {
            const std::size_t eq = MatchKey(lines[i].text, key);
            if (eq != std::string_view::npos) {
                found.keyLine = i;
                found.eq = eq;
            }
        }
    }
    return found;
}

int CopyOut(std::string_view value, char* buffer, int size) {
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The new content of the file, or nullopt when it stays as it is.
std::optional<std::string> Edit(std::string_view content, const std::vector<Line>& lines, std::string_view section,
                                std::string_view key, const char* value) {
    // New lines follow the file's own convention, judged by its first line ending.
    std::string_view newline = "\n";
    for (const Line& line : lines) {
        if (!line.ending.empty()) {
            newline = line.ending;
            break;
        }
    }
    const std::string_view trimmedKey = Trim(key);

    std::vector<bool> inSection;
    const Located found = Locate(lines, Trim(section), trimmedKey, &inSection);

    std::string out;
    out.reserve(content.size() + key.size() + (value != nullptr ? std::strlen(value) : 0) + section.size() + 8);
    const auto newKeyLine = [&] {
        std::string line(key);
        line += '=';
        line += value;
        line += newline;
        return line;
    };

    if (value == nullptr) {
        if (found.keyLine == std::string_view::npos) {
            return std::nullopt;
        }
        // Removes every matching line of the section so that no later duplicate
        // shows through.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (inSection[i] && MatchKey(lines[i].text, trimmedKey) != std::string_view::npos) {
                continue;
            }
            out += lines[i].text;
            out += lines[i].ending;
        }
        return out;
    }

    if (found.keyLine != std::string_view::npos) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == found.keyLine) {
                out += lines[i].text.substr(0, found.eq + 1);
                out += value;
            } else {
                out += lines[i].text;
            }
            out += lines[i].ending;
        }
        return out;
    }

    // Where the new line goes: after the last non-blank line of the first
    // matching section (its header when it has none), or at the end of the file
    // under a new header.
    std::size_t after = std::string_view::npos;
    if (found.firstHeader != std::string_view::npos) {
        after = found.firstHeader;
        for (std::size_t i = found.firstHeader + 1; i < lines.size() && !SectionName(lines[i].text); ++i) {
            if (!Trim(lines[i].text).empty()) {
                after = i;
            }
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].text;
        out += lines[i].ending;
        // A last line without a line break gets one when something follows it.
        if (lines[i].ending.empty() && (i == after || after == std::string_view::npos)) {
            out += newline;
        }
        if (i == after) {
            out += newKeyLine();
        }
    }
    if (after == std::string_view::npos) {
        out += '[';
        out += section;
        out += ']';
        out += newline;
        out += newKeyLine();
    }
    return out;
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, int size,
                            const char* path) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    const std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
    if (section == nullptr || key == nullptr || path == nullptr) {
        return CopyOut(fallback, buffer, size);
    }
    // No lock: writers replace the file by a rename, so one open sees one whole
    // version of it.
    std::string content;
    if (AtomicFile::Read(path, content) != AtomicFile::ReadStatus::kOk) {
        return CopyOut(fallback, buffer, size);
    }
    const ProfileText parsed(content);
    // What bytes that are no text happen to hold is not a setting.
    if (parsed.GetKind() == ProfileText::Kind::kNotText) {
        return CopyOut(fallback, buffer, size);
    }
    const std::vector<Line>& lines = parsed.Lines();
    const Located found = Locate(lines, Trim(section), Trim(key), nullptr);
    if (found.keyLine == std::string_view::npos) {
        return CopyOut(fallback, buffer, size);
    }
    return CopyOut(lines[found.keyLine].text.substr(found.eq + 1), buffer, size);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
    return WriteProfileEntry(section, key, value, path) == ProfileWrite::kWritten;
}

ProfileWrite WriteProfileEntry(const char* section, const char* key, const char* value, const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr || *path == '\0') {
        return ProfileWrite::kFailed;
    }
    const std::string_view sectionText(section);
    const std::string_view keyText(key);
    const std::string_view trimmedKey = Trim(keyText);
    // Names and values that would not read back as written are refused.
    if (Trim(sectionText).empty() || HasLineBreak(sectionText) || sectionText.find(']') != std::string_view::npos) {
        return ProfileWrite::kFailed;
    }
    if (trimmedKey.empty() || HasLineBreak(keyText) || keyText.find('=') != std::string_view::npos ||
        trimmedKey.front() == '[' || trimmedKey.front() == ';' || trimmedKey.front() == '#') {
        return ProfileWrite::kFailed;
    }
    if (value != nullptr && HasLineBreak(value)) {
        return ProfileWrite::kFailed;
    }

    // Bytes that are no settings file stay as they are: a section added to
    // them would make a file that is neither.
    bool notSettings = false;
    const bool rewritten = AtomicFile::Rewrite(path, [&](const std::string& content) -> std::optional<std::string> {
        const ProfileText parsed(content);
        if (!parsed.Writable()) {
            notSettings = true;
            return std::nullopt;
        }
        return Edit(content, parsed.Lines(), sectionText, keyText, value);
    });
    if (notSettings) {
        return ProfileWrite::kNotSettings;
    }
    return rewritten ? ProfileWrite::kWritten : ProfileWrite::kFailed;
}

}  // namespace platform
