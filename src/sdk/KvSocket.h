#pragma once

// Socket handles as modules see them. On this platform a socket is a file
// descriptor; the names keep the shape of the module interface.
using SOCKET = int;

inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
