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

// Where a key sits: its first line in the first section of the name, the "="
// in that line, and that section's header.
struct Located {
    std::size_t keyLine = std::string_view::npos;
    std::size_t eq = std::string_view::npos;
    std::size_t firstHeader = std::string_view::npos;  // first matching "[section]"
};

// inSection, when given, receives for each line whether it lies in any section
// of the name (headers excluded).
Located Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key,
               std::vector<bool>* inSection) {
    Located found;
    bool inside = false;
    std::size_t nextHeader = std::string_view::npos;  // the first header after the first matching one
    const auto inLaterSection = [&](std::size_t line) {
        return nextHeader != std::string_view::npos && line > nextHeader;
    };
    if (inSection != nullptr) {
        inSection->assign(lines.size(), false);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines[i].text)) {
            if (found.firstHeader != std::string_view::npos && nextHeader == std::string_view::npos) {
                nextHeader = i;
            }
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
        // The system reader looks for the key in the first section of the
        // name only; a later one of the same name is never read.
        if (found.keyLine == std::string_view::npos && !inLaterSection(i)) {
            const std::size_t eq = MatchKey(lines[i].text, key);
            if (eq != std::string_view::npos) {
                found.keyLine = i;
                found.eq = eq;
            }
        }
    }
    return found;
}

// Blanks as the system reader takes them around names and values.
std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Whether a value is one pair of quotes around its text.
bool IsQuoted(std::string_view value) {
    return value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
}

// Copies a value (or default) out as GetPrivateProfileStringA does: one pair
// of surrounding quotes stripped, cut to size - 1 characters, terminated.
// When it strips quotes and the buffer holds the text with its closing quote
// (the terminator not counted), the last character copied is dropped - the
// quote when there was room for it, else the text's last character.
int CopyOut(std::string_view value, char* buffer, int size) {
    const bool quoted = IsQuoted(value);
    if (quoted) {
        value.remove_prefix(1);  // the closing quote stays, as the system copies it
    }
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    if (quoted && static_cast<std::size_t>(size) >= value.size() && n > 0) {
        --n;
    }
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// The system reader drops trailing blanks of a default, but never its first
// character.
std::string_view DefaultText(const char* defaultValue) {
    std::string_view text = defaultValue != nullptr ? defaultValue : "";
    while (text.size() > 1 && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// The text a value is written as so that it reads back as given: in quotes
// when the reader would otherwise trim blanks around it or strip quotes that
// are its own.
std::string StoredValue(std::string_view value) {
    if (TrimBlanks(value) != value || IsQuoted(value)) {
        return '"' + std::string(value) + '"';
    }
    return std::string(value);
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
        line += StoredValue(value);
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
                out += StoredValue(value);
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
    const std::string_view fallback = DefaultText(defaultValue);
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
    const Located found = Locate(lines, TrimBlanks(section), TrimBlanks(key), nullptr);
    if (found.keyLine == std::string_view::npos) {
        return CopyOut(fallback, buffer, size);
    }
    return CopyOut(TrimBlanks(lines[found.keyLine].text.substr(found.eq + 1)), buffer, size);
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
