#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The line of header name in text: found where name is directly followed by
// ":" (case-sensitive, anywhere in the text) and taken up to, not including,
// the next line feed or the end of the text. It therefore holds the name, the
// colon and, for a CR LF line, the final CR. None when the name is not there.
[[nodiscard]] std::optional<std::string> GetHeaderLine(std::string_view text, std::string_view name);

// Letters, digits and "." stay; every other byte becomes "%" and two upper-case
// hexadecimal digits (a blank "%20", the byte 0xE9 "%E9").
[[nodiscard]] std::string UrlEncode(std::string_view text);

}  // namespace kv
