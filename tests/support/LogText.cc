/*
 * Counts a part in log text in two ways. Occurrences are counted without overlap by resuming each
 * search just past the last match. Lines are counted by checking each '\n'-separated line as a
 * string_view, without copying it.
 */
#include "support/LogText.h"

#include <string_view>

namespace kvtest {

int CountOccurrences(const std::string& text, const std::string& part) {
    // An empty part would be found at the same place forever.
    if (part.empty()) {
        return 0;
    }
    int count = 0;
    // Resuming at at + part.size() skips overlaps: "aaaa" holds "aa" twice, not three times.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

int CountLinesWith(const std::string& text, const std::string& part) {
    const std::string_view all = text;
    int count = 0;
    std::size_t start = 0;
    // A trailing line feed starts no further line, and empty text gives 0. An empty part matches
    // every line, including empty lines between two line feeds.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (all.substr(start, end - start).find(part) != std::string_view::npos) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

}  // namespace kvtest
