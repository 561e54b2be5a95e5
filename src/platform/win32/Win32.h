#pragma once

// The one way the Windows API is included: by the Win32 back-end's own .cc
// files and the one other named seam, the TLS library's SChannel
// implementation (net/schannel/), only (never by a header another subsystem
// sees), last among their includes, and through this header alone.
//
// windows.h defines macros that clash with the tree's names: min and max
// (NOMINMAX keeps them out), the rarely used APIs WIN32_LEAN_AND_MEAN drops
// (among them interface and small), and the A/W renames of functions whose
// names the tree uses for its own: GetPrivateProfileString and
// WritePrivateProfileString (platform/ProfileFile.h), CreateMutex, LogError.
// Those renames are undone below; this back-end calls the A functions by
// their full names. The message numbers (WM_CREATE, ...) become macros with
// the values platform/WindowMessages.h gives them, so the platform's headers
// come before this one, and code after it writes them unqualified.
//
// Winsock 2 comes first: windows.h would otherwise bring in the old winsock.h,
// whose declarations clash with it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Windows Sockets 2 must come before windows.h, which would otherwise bring
// in the first version's clashing declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mswsock.h>

#undef GetPrivateProfileString
#undef WritePrivateProfileString
#undef CreateMutex
#undef LogError
#undef interface
#undef small
