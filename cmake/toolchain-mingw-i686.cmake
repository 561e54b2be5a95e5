# Cross-builds the tree for 32-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-i686). The posix thread model, because the win32 one has no
# std::mutex, std::thread or std::condition_variable.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
# (scripts/build-windows.sh does that and builds.)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KV_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLET}-windres)

# Headers and libraries come from the cross tree only; programs (python3, the
# test emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLET})
# Installed with the module SDK (<prefix>/lib/cmake/kvsdk/), the file makes
# that prefix a root too, so that find_package(kvsdk) finds the SDK beside it.
get_filename_component(_kv_sdk_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(EXISTS "${_kv_sdk_prefix}/lib/cmake/kvsdk/kvsdkConfig.cmake")
  list(APPEND CMAKE_FIND_ROOT_PATH "${_kv_sdk_prefix}")
endif()
unset(_kv_sdk_prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tree's own build runs its tests under Wine, in a prefix of its own
# (cmake/KvWindows.cmake sets the emulator, scripts/wine-env.sh).
