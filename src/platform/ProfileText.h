#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The content of a profile-string file as the profile functions
// (ProfileFile.h) see it: its lines, what each one is, and whether the bytes
// are a settings file at all. The reader, the writer and the settings check
// share these rules. Views point into the content, which must outlive it.
class ProfileText {
public:
    enum class Kind {
        kSettings,   // text with at least one "[section]" or "key=value" line
        kEmpty,      // nothing but blanks, blank lines and comments
        kNotText,    // bytes no text holds: a NUL or another control character
        kNoEntries,  // text, but not one "[section]" or "key=value" line
    };
    enum class LineKind { kBlank, kComment, kSection, kEntry, kOther };

    struct Line {
        int number = 0;  // from 1
        LineKind kind = LineKind::kBlank;
        std::string_view text;     // without its line ending
        std::string_view ending;   // "\r\n", "\n" or "" (a last line without one)
        std::string_view name;     // a section's name or an entry's key, trimmed
        std::string_view value;    // an entry's value: all after the first "=", untrimmed
        std::string_view section;  // the section the line lies in (trimmed; empty before the first)
    };

    explicit ProfileText(std::string_view content);

    [[nodiscard]] Kind GetKind() const { return m_kind; }
    // For kNotText: the offset of the first byte that is no text.
    [[nodiscard]] std::size_t FirstNonText() const { return m_firstNonText; }
    [[nodiscard]] const std::vector<Line>& Lines() const { return m_lines; }

    // Whether a writer may add to a file holding these bytes: it is one
    // already, or it holds nothing that would be lost among settings.
    [[nodiscard]] bool Writable() const { return m_kind == Kind::kSettings || m_kind == Kind::kEmpty; }

    // The rules, one place for every user.
    [[nodiscard]] static std::string_view Trim(std::string_view text);
    // ASCII letters only: the result must not depend on the process locale.
    [[nodiscard]] static bool EqualNoCase(std::string_view a, std::string_view b);
    // The name of a "[Name]" line (blanks around the name ignored), or nullopt.
    [[nodiscard]] static std::optional<std::string_view> SectionName(std::string_view text);
    [[nodiscard]] static bool IsComment(std::string_view text);
    // The byte is one a text file holds: not a control character other than
    // tab, line feed, carriage return, vertical tab and form feed.
    [[nodiscard]] static bool IsTextByte(unsigned char byte);

private:
    Kind m_kind = Kind::kEmpty;
    std::size_t m_firstNonText = 0;
    std::vector<Line> m_lines;
};

}  // namespace platform
