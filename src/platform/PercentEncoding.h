#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

namespace platform {

enum class HexDigits { kLowerCase, kUpperCase };

// Every byte of text for which keepPlain is false becomes "%" and two
// hexadecimal digits in the case given; the others stay as they are. Each
// caller names its own plain bytes: URLs and bus addresses differ in them.
[[nodiscard]] std::string PercentEncode(std::string_view text, bool (*keepPlain)(unsigned char), HexDigits digits);

// ASCII letters and digits, whatever the locale.
[[nodiscard]] bool IsAsciiAlphanumeric(unsigned char byte);

}  // namespace platform
