#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>

namespace platform {

// A window handle: an opaque, pointer-sized number that is never dereferenced.
// It names a window of this process or, when FindWindow found it elsewhere, a
// window of another process of the same user. Null names no window.
struct WindowHandleTag;
using WindowHandle = WindowHandleTag*;

// Message parameters, pointer-sized as the agent's messages may carry pointers
// within the process. Across processes lParam travels as a plain integer.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Message numbers. They keep the values the agent's companion programs know,
// and they are the numbers that travel between processes.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_ACTIVATE = 0x0006;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_SHOWWINDOW = 0x0018;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_TIMER = 0x0113;
// Mouse messages, as a notification-area icon reports them in lParam.
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// WM_ACTIVATE's wParam: activated other than by a click.
inline constexpr WPARAM WA_ACTIVE = 1;

// Numbers handed out for registered (named) messages.
inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;
inline constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// A window procedure: window, message, wParam, lParam -> result.
using WindowProc = std::function<LRESULT(WindowHandle, uint32_t, WPARAM, LPARAM)>;

// One queued message, as GetMessage hands it out.
struct Message {
    WindowHandle window = nullptr;
    uint32_t message = WM_NULL;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool foreign = false;  // posted by another process: lParam is a plain number, never a pointer
};

[[nodiscard]] constexpr uint16_t LowWord(WPARAM value) { return static_cast<uint16_t>(value & 0xFFFFu); }
[[nodiscard]] constexpr uint16_t HighWord(WPARAM value) { return static_cast<uint16_t>((value >> 16) & 0xFFFFu); }

}  // namespace platform
