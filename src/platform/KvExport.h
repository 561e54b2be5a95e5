#pragma once

// Marks the classes and functions that the core library exports to extension
// modules. The core is built with hidden visibility, so whatever lacks the
// mark stays inside it.
#if defined(__GNUC__)
#define KV_SDK_EXPORT __attribute__((visibility("default")))
#else
#define KV_SDK_EXPORT
#endif
