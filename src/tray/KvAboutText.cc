/*
 * Composes the About text as CRLF-separated lines: the maker, support address, web site and
 * version, then one "name: version" line per readable module. It is cut to kBufferSize - 1
 * characters. ForLog makes any such text fit on one log line.
 */
#include "tray/KvAboutText.h"

#include "device/KvModuleList.h"

namespace kv {

std::string KvAboutText::Build(const KvModuleList* modules) {
    // A null table and a count of zero or less both give kNoModules.
    if (modules == nullptr || modules->GetModuleCount() <= 0) {
        return kNoModules;
    }
    std::string text = std::string("Jynetwork\r\n") + kSupportAddress + "\r\n" + kWebSite + "\r\n";
    // The version follows the text so far after a blank, on the line below
    // the web site.
    text += std::string(" [version ") + kVersion + "]";
    text += "\r\n\r\nJynet Modules:\r\n";
    // The loop stops once the text reaches kBufferSize, and unreadable entries are skipped. The
    // last line added may overshoot: at 4090 characters, a 30-character line gives 4120, and the
    // resize below cuts that to 4095.
    for (int index = 0; index < modules->GetModuleCount() && text.size() < kBufferSize; ++index) {
        KvModuleInfo info;
        if (!modules->GetModuleInfo(index, info)) {
            continue;
        }
        text += info.name + ": " + (info.hasVersion ? info.version : std::string("none")) + "\r\n";
    }
    if (text.size() > kBufferSize - 1) {
        text.resize(kBufferSize - 1);
    }
    return text;
}

std::string KvAboutText::ForLog(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + 16);
    // A backslash is escaped too, so a literal "\r" in the text stays apart from an escaped CR:
    // "a\r" plus CR LF becomes "a\\r\r\n".
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace kv
