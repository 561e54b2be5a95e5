/*
 * Splits the semicolon-separated allow lists into entries and checks a host or a file path against
 * such entries. All three functions are static and keep no state: Split builds a vector once, and
 * the two matchers only read whichever vector the caller passes and guards.
 */
#include "device/KvAllowList.h"

#include <algorithm>
#include <cctype>

#include "log/KvLog.h"

namespace kv {

std::vector<std::string> KvAllowList::Split(const std::string& text, const char* label) {
    std::vector<std::string> entries;
    size_t start = 0;
    // Trace of "a;;b;": "a" is taken, the empty pieces between and after the semicolons are passed
    // over, and "b" is taken; after the 63rd entry the rest of the text is ignored.
    while (start <= text.size() && entries.size() < static_cast<size_t>(kMaxEntries)) {
        const size_t end = std::min(text.find(';', start), text.size());
        if (end > start) {
            entries.push_back(text.substr(start, end - start));
            KvLog::GetInstance()->Log((label + entries.back()).c_str(), 3);
        }
        start = end + 1;
    }
    return entries;
}

bool KvAllowList::MatchesHost(const std::vector<std::string>& entries, const char* host) {
    // Exact, case-sensitive comparison of the whole host with each entry.
    return host != nullptr && std::find(entries.begin(), entries.end(), host) != entries.end();
}

bool KvAllowList::MatchesFile(const std::vector<std::string>& entries, const char* path) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::string lower = path;
    // Only the path is lower-cased; entries are compared as they are stored.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("..") != std::string::npos) {
        KvLog::GetInstance()->LogString("Warning: filename trying to access parent directory ", lower.c_str(), 3);
        return false;
    }
    // Only the part from each text's last dot is compared, so "*.html" matches "/docs/a.HTML"
    // (lowered to ".html"), and "*.tar.gz" compares just ".gz".
    const size_t pathDot = lower.rfind('.');
    for (const std::string& entry : entries) {
        if (entry.front() == '*') {
            // An extension pattern: "*.html" allows every path ending in ".html".
            const size_t entryDot = entry.rfind('.');
            if (entryDot != std::string::npos && pathDot != std::string::npos &&
                entry.compare(entryDot, std::string::npos, lower, pathDot) == 0) {
                return true;
            }
        } else if (lower.find(entry) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kv
