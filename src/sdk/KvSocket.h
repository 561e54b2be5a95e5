#pragma once

#include <cstdint>

// Socket handles as modules see them, in the shape of the module interface:
// on Windows the system's SOCKET (an unsigned handle the size of a pointer,
// the same type winsock2.h declares), elsewhere a file descriptor.
#if defined(_WIN32)
using SOCKET = std::uintptr_t;
// winsock2.h defines these as macros: a module may include it first.
#ifndef INVALID_SOCKET
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
#endif
#else
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
#endif

#ifndef SOCKET_ERROR
inline constexpr int SOCKET_ERROR = -1;
#endif
