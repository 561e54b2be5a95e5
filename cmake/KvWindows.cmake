# The Windows build, cross-compiled with mingw-w64 (i686, posix threads) and
# tested under Wine. Included by the top CMakeLists.txt in place of the Linux
# build: the agent KvServer.exe, its core kvcore.dll, the companion programs,
# the sample modules and the tests.

find_package(Threads REQUIRED)
# Resource scripts (windres): the agent's tray icon, menus and dialogs.
enable_language(RC)

# Every program and library in one folder, with the compiler's run-time
# libraries beside them: Windows looks for a program's libraries in the
# program's own folder first. The run-time libraries are shared, not linked
# in: with a static run-time, an exception that crosses from one library
# into another ends the process.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(KV_RUNTIME_LIBRARIES libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
foreach(library IN LISTS KV_RUNTIME_LIBRARIES)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${library} is")
  endif()
  file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

add_subdirectory(src)
# The agent's boot launcher, companion programs and sample modules; the test
# broker (kvbroker) stays a Linux program, reached on 127.0.0.1.
add_subdirectory(tools/kavboot)
add_subdirectory(tools/keyenc)
add_subdirectory(tools/kvpost)
add_subdirectory(examples/modules)

# An installed Windows agent is one folder: the programs, kvcore.dll and the
# run-time libraries in bin/, the sample modules and pages in web/ (the
# agent's folder holds its web root, kav.ini and logs), and the module SDK
# (headers, the import library, the CMake package and the toolchain file).
include(GNUInstallDirs)
install(TARGETS KvServer kavboot kvpost kvkeyenc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kvcore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
foreach(library IN LISTS KV_RUNTIME_LIBRARIES)
  install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${library} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
install(DIRECTORY examples/web/ DESTINATION web)
install(TARGETS KvStatusModule KvDiagnosticModule LIBRARY DESTINATION web)
install(FILES examples/modules/KvStatusModule.htx DESTINATION web)
include(cmake/KvSdkInstall.cmake)

# The packages, made with every build (about 30 s of CPU, 60-70 s on a busy 2-core machine): the installer
# KvServer-<version>-setup.exe (makensis, Debian package nsis), the zip of
# the same files and the SDK zip, in this build folder
# (cmake/KvWindowsPackage.cmake; docs/packaging.md).
find_program(KV_MAKENSIS makensis)
if(NOT KV_MAKENSIS)
  message(FATAL_ERROR "makensis is not installed (Debian package nsis; scripts/setup.sh installs it)")
endif()
set(KV_WINDOWS_PACKAGES
  ${CMAKE_BINARY_DIR}/KvServer-${PROJECT_VERSION}-setup.exe
  ${CMAKE_BINARY_DIR}/KvServer-${PROJECT_VERSION}-windows.zip
  ${CMAKE_BINARY_DIR}/KvServer-sdk-${PROJECT_VERSION}-windows.zip)
file(GLOB_RECURSE KV_PACKAGED_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/examples/web/* ${PROJECT_SOURCE_DIR}/packaging/windows/*)
foreach(header IN LISTS KV_SDK_HEADERS)
  list(APPEND KV_PACKAGED_SOURCES ${PROJECT_SOURCE_DIR}/src/${header})
endforeach()
add_custom_command(OUTPUT ${KV_WINDOWS_PACKAGES}
  COMMAND ${CMAKE_COMMAND} -DKV_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DKV_BUILD_DIR=${CMAKE_BINARY_DIR}
          -DKV_VERSION=${PROJECT_VERSION} -DKV_MAKENSIS=${KV_MAKENSIS} -DKV_STAGE=${CMAKE_BINARY_DIR}/package
          -P ${PROJECT_SOURCE_DIR}/cmake/KvWindowsPackage.cmake
  DEPENDS KvServer kavboot kvpost kvkeyenc kvcore KvStatusModule KvDiagnosticModule
          ${PROJECT_SOURCE_DIR}/cmake/KvWindowsPackage.cmake ${PROJECT_SOURCE_DIR}/packaging/kav.ini
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/examples/modules/KvStatusModule.htx
          ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake ${KV_PACKAGED_SOURCES}
  COMMENT "Packaging KvServer for Windows: installer, zip, SDK zip"
  VERBATIM)
add_custom_target(kv_windows_installer ALL DEPENDS ${KV_WINDOWS_PACKAGES})

if(KV_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources (package googletest), built here with
  # the cross compiler; its own threads through the Windows API.
  set(KV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, cross-built for the tests")
  if(NOT EXISTS ${KV_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in ${KV_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -Wno-error)
  endforeach()
  # GoogleTest's own build names them GTest::gtest and GTest::gmock too.
  # Every test program runs under Wine, in the prefix scripts/wine-env.sh
  # makes and keeps warm (KV_WINEPREFIX, or wine/ in this build folder).
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-env.sh run --default-prefix
                                      ${CMAKE_BINARY_DIR}/wine)
  endif()
  add_subdirectory(tests)
endif()
