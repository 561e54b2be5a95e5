# The Debian packages: "cpack -G DEB" in the build folder (after the build)
# writes two packages from what "cmake --install" installs, under /usr, one
# per install component:
#   kvserver (component runtime): the programs in bin/ (the boot launcher and
#     the sample modules in lib/kvserver/), libkvcore.so.<version> and the
#     desktop tray plugin in the multi-arch library folder, the sample pages
#     and the example kav.ini in share/kvserver, the icons, the man pages, the
#     systemd user unit and share/doc/kvserver/copyright;
#   kvserver-dev (component dev): the module SDK, that is the headers in
#     include/kvsdk, the link libkvcore.so that a module links with, kvsdk.pc
#     and the CMake package kvsdk, and share/doc/kvserver-dev/copyright.
# Every install rule without a component of its own is runtime
# (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in the top CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KvServer developers <kvserver@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one summary on
# top of both packages' descriptions. Each description's first line is its
# package's summary.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kvserver)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "device agent of a peer-to-peer content-sharing service
KvServer runs in the background on a desktop computer: a local web server
for the service's pages and extension modules, a client of the service's
broker, and the device's state on disk. It runs per user as the systemd
user service kvserver (systemctl --user enable --now kvserver), in
~/.local/share/kvserver. The package also holds sample modules and pages,
and the tools kvpost, kvkeyenc and kvbroker, a reference broker to try the
agent with. Modules are written with the SDK in kvserver-dev.")
# The libraries by package name. OpenSSL (libssl3) is also loaded at run
# time for the secure broker requests. GTK is for the desktop tray plugin
# only, which nothing else links: the agent runs headless without it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3, libuuid1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libgtk-3-0")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME kvserver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "module SDK of the KvServer device agent
Headers, pkg-config file (kvsdk) and CMake package (find_package(kvsdk),
kvsdk_add_module) for writing KvServer extension modules, and the link to
the agent's core library that modules link with. The core library itself
is in kvserver, of exactly this version.")
# The link names the library of this very version: the headers describe it.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kvserver (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++, pkg-config")

set(CPACK_STRIP_FILES ON)
# The unit names the setup script by its absolute path, made at install time
# from the prefix: the install runs with the package's prefix and DESTDIR.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
