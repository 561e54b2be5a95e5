# The module SDK as an installed package: headers under include/kvsdk (kept in
# their source folders, with the umbrella kvsdk.h also at the top), the core
# library's link name (installed with its target), a pkg-config file and a
# CMake package, all in the install component "dev" (the package
# kvserver-dev). Both package files locate the prefix from where they sit, so
# an install with "cmake --install <build> --prefix <dir>" is usable where it
# lands.

set(KV_SDK_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/kvsdk)

# The headers a module may include, and nothing more: the umbrella kvsdk.h
# and what it pulls in. Each keeps its folder, as the headers include each
# other by folder. The rest of the core stays out of the SDK.
set(KV_SDK_HEADERS
  platform/KvExport.h
  log/KvLog.h
  log/KvLogTail.h
  device/KvActivityRecord.h
  device/KvBrokerAddress.h
  device/KvDataLock.h
  device/KvDevice.h
  device/KvModuleList.h
  device/KvSecretMask.h
  device/KvSettings.h
  broker/KvJspResponse.h
  sdk/FileOutputGenerator.h
  sdk/KvDomain.h
  sdk/KvJsonText.h
  sdk/KvLookupTable.h
  sdk/KvModuleExport.h
  sdk/KvNetUtil.h
  sdk/KvPeerModule.h
  sdk/KvSocket.h
  sdk/KvTransferRecord.h
  sdk/KvUser.h
  sdk/KvUserEntry.h
  sdk/KvUserRecord.h
  sdk/OutputGenerator.h
  sdk/kvsdk.h
  sdk/tagREQUEST.h)
foreach(header IN LISTS KV_SDK_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${KV_SDK_INCLUDE_SUBDIR}/${folder} COMPONENT dev)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/src/sdk/kvsdk.h DESTINATION ${KV_SDK_INCLUDE_SUBDIR} COMPONENT dev)

# The core library as modules link it: libkvcore.so, or on Windows the
# import library of kvcore.dll (lib/libkvcore.dll.a) with the DLL in bin/.
if(WIN32)
  set(KV_SDK_CORE_LOCATION ${CMAKE_INSTALL_BINDIR}/kvcore.dll)
  set(KV_SDK_CORE_IMPLIB ${CMAKE_INSTALL_LIBDIR}/libkvcore.dll.a)
  # The compiler and target a Windows module is built with, as the agent is.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvsdk COMPONENT dev)
else()
  set(KV_SDK_CORE_LOCATION ${CMAKE_INSTALL_LIBDIR}/libkvcore.so)
  set(KV_SDK_CORE_IMPLIB "")
endif()

# pkg-config: the prefix relative to the .pc file's own folder. No run path:
# the module is loaded into the agent, which has the core library already,
# and a run path to the system's library folder is never needed.
set(KV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KV_PC_TO_PREFIX /${KV_PC_DIR} /)
string(REGEX REPLACE "/$" "" KV_PC_TO_PREFIX "${KV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvsdk.pc.in ${CMAKE_BINARY_DIR}/kvsdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kvsdk.pc DESTINATION ${KV_PC_DIR} COMPONENT dev)

# CMake: find_package(kvsdk) gives kvsdk::kvcore and kvsdk_add_module().
set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvsdk)
file(RELATIVE_PATH KV_CMAKE_TO_PREFIX /${KV_CMAKE_DIR} /)
string(REGEX REPLACE "/$" "" KV_CMAKE_TO_PREFIX "${KV_CMAKE_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvsdkConfig.cmake.in ${CMAKE_BINARY_DIR}/kvsdkConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kvsdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kvsdkConfig.cmake ${CMAKE_BINARY_DIR}/kvsdkConfigVersion.cmake
  DESTINATION ${KV_CMAKE_DIR} COMPONENT dev)
