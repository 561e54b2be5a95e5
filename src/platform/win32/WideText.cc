/*
 * Converts UTF-8 to UTF-16 in two system calls, one to size the result and one to fill it,
 * returning empty on any failure.
 */
#include "platform/win32/WideText.h"

#include <climits>

#include "platform/win32/Win32.h"

namespace platform {

std::wstring WideText(std::string_view text) {
    // The converter takes an int length.
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    // A null buffer asks only for the size; invalid UTF-8 gives 0.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) {
        return {};
    }
    return wide;
}

}  // namespace platform
