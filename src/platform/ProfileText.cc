/*
 * Splits profile-file content into lines and sorts each one as blank, comment, section, entry or
 * other, using the same static rules (Trim, SectionName, IsComment, EqualNoCase) that the reader
 * and writer apply. The constructor makes one pass to find the first non-text byte and a second to
 * split and classify the lines. Each Line keeps views into content and the name of the section it
 * lies in. The kind is decided last, and a non-text byte outranks anything the lines show.
 */
#include "platform/ProfileText.h"

namespace platform {

ProfileText::ProfileText(std::string_view content) {
    // The scan stops at the first non-text byte, but the lines are still split afterwards, so
    // Lines() stays usable for such content.
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (!IsTextByte(static_cast<unsigned char>(content[i]))) {
            m_kind = Kind::kNotText;
            m_firstNonText = i;
            break;
        }
    }
    bool entries = false;
    bool other = false;
    std::string_view section;
    int number = 0;
    while (!content.empty()) {
        Line line;
        line.number = ++number;
        const std::size_t lf = content.find('\n');
        if (lf == std::string_view::npos) {
            line.text = content;
            content = {};
        } else {
            // A CR counts as part of the ending only right before an LF: for "a\r\n" the text is
            // "a" and the ending "\r\n", while a lone CR elsewhere stays in the text.
            const std::size_t textEnd = (lf > 0 && content[lf - 1] == '\r') ? lf - 1 : lf;
            line.text = content.substr(0, textEnd);
            line.ending = content.substr(textEnd, lf + 1 - textEnd);
            content.remove_prefix(lf + 1);
        }
        if (Trim(line.text).empty()) {
            line.kind = LineKind::kBlank;
        } else if (const auto name = SectionName(line.text)) {
            line.kind = LineKind::kSection;
            line.name = *name;
            section = *name;
            entries = true;
        } else if (IsComment(line.text)) {
            line.kind = LineKind::kComment;
        } else if (const std::size_t eq = line.text.find('='); eq != std::string_view::npos) {
            line.kind = LineKind::kEntry;
            line.name = Trim(line.text.substr(0, eq));
            line.value = line.text.substr(eq + 1);
            entries = true;
        } else {
            line.kind = LineKind::kOther;
            other = true;
        }
        // Section lines carry an empty section themselves; every later line takes the latest name,
        // so a repeated name simply continues under that name.
        line.section = line.kind == LineKind::kSection ? std::string_view() : section;
        m_lines.push_back(line);
    }
    if (m_kind != Kind::kNotText) {
        // Any section or entry line makes the content settings; failing that, any unrecognised
        // line makes it kNoEntries; only blanks and comments leave kEmpty.
        m_kind = entries ? Kind::kSettings : other ? Kind::kNoEntries : Kind::kEmpty;
    }
}

bool ProfileText::IsTextByte(unsigned char byte) {
    // DEL (0x7f) is refused, while bytes 0x80 and up pass, so UTF-8 text counts as text.
    return byte >= 0x20 ? byte != 0x7f : (byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f');
}

std::string_view ProfileText::Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool ProfileText::EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        const auto fx = (x >= 'A' && x <= 'Z') ? x + ('a' - 'A') : x;
        const auto fy = (y >= 'A' && y <= 'Z') ? y + ('a' - 'A') : y;
        if (fx != fy) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> ProfileText::SectionName(std::string_view text) {
    text = Trim(text);
    if (text.empty() || text.front() != '[') {
        return std::nullopt;
    }
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // For "[ Main ] x" the name is "Main"; whatever follows the first "]" is ignored.
    return Trim(text.substr(1, close - 1));
}

bool ProfileText::IsComment(std::string_view text) {
    text = Trim(text);
    return !text.empty() && (text.front() == ';' || text.front() == '#');
}

}  // namespace platform
