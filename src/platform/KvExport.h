#pragma once

// Marks the classes and functions that the core library exports to extension
// modules. On Linux the core is built with hidden visibility, so whatever
// lacks the mark stays inside it. On Windows the core (kvcore.dll) exports
// what carries the mark and its users import it: the core's own objects are
// compiled with KV_BUILDING_CORE.
#if defined(_WIN32)
#if defined(KV_BUILDING_CORE)
#define KV_SDK_EXPORT __declspec(dllexport)
#else
#define KV_SDK_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KV_SDK_EXPORT __attribute__((visibility("default")))
#else
#define KV_SDK_EXPORT
#endif
