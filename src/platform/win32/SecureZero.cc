/*
 * Zeroes memory through SecureZeroMemory, a call the compiler does not optimize away.
 */
#include "platform/SecureZero.h"

#include "platform/win32/Win32.h"

namespace platform {

void SecureZero(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace platform
