#pragma once

#include <string>
#include <string_view>

namespace platform {

// The agent's UTF-8 text (a path) as UTF-16 for the system's W functions;
// empty when text is not valid UTF-8 (so that no other file is named).
[[nodiscard]] std::wstring WideText(std::string_view text);

}  // namespace platform
