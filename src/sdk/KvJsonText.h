#pragma once

#include <string>
#include <string_view>

#include "platform/KvExport.h"

namespace kvsdk {

// text as a JSON string, quotes included, for answers that pages parse: the
// quote, the backslash and every control character are escaped; so are '<',
// '>' and '&' and the line and paragraph separators (U+2028, U+2029), so the
// string is also safe inside an HTML page or a script. A byte that is not
// part of well-formed UTF-8 becomes U+FFFD, so the answer is always valid
// JSON, whatever a log line or a broker message holds.
KV_SDK_EXPORT std::string JsonString(std::string_view text);

}  // namespace kvsdk
