// Test entry point: every test binary gets a runtime directory of its own, so
// that named objects (the log mutex, ...) of tests run side by side never meet.
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/TempDir.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    kvtest::TempDir runtimeDir("kvruntime");
    setenv("KV_RUNTIME_DIR", runtimeDir.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
