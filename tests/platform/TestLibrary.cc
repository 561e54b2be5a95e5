// A library for the tests of platform::SharedLibrary to load.
#if defined(_WIN32)
#define KV_TEST_LIBRARY_EXPORT __declspec(dllexport)
#else
#define KV_TEST_LIBRARY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" KV_TEST_LIBRARY_EXPORT int KvTestLibraryAnswer() { return 42; }
