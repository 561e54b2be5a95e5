/*
 * Wipes bytes with explicit_bzero, which the compiler may not optimize away.
 */
#include "platform/SecureZero.h"

#include <cstring>

namespace platform {

void SecureZero(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace platform
