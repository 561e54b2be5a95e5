#!/usr/bin/env bash
# Cross-builds the tree for 32-bit Windows into build-win/ (or $KV_WIN_BUILD_DIR)
# with mingw-w64 (cmake/toolchain-mingw-i686.cmake): bin/ holds the programs,
# kvcore.dll, the test programs and the compiler's run-time libraries.
#
#   scripts/build-windows.sh [cmake build options...]
#
# The tests then run under Wine (scripts/wine-env.sh keeps the prefix):
#   ctest --test-dir build-win
# Extra arguments go to "cmake --build" (for instance --target kvcore).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KV_WIN_BUILD_DIR:-$PWD/build-win}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake" -DKV_WERROR=ON "${launcher[@]}"
fi
cmake --build "$dir" -j "$(nproc)" "$@"
