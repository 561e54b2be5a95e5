#pragma once

#include <string>

namespace kvtest {

// Counting what a log holds, one way for every test. Occurrences and lines
// differ: a text found twice on one line is two occurrences but one line.

// Occurrences of part in text, none overlapping; 0 for an empty part.
[[nodiscard]] int CountOccurrences(const std::string& text, const std::string& part);

// Lines of text (split at '\n'; the last one needs none) that contain part.
[[nodiscard]] int CountLinesWith(const std::string& text, const std::string& part);

}  // namespace kvtest
