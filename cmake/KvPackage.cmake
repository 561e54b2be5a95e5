# The Debian package kvserver: "cpack -G DEB" in the build folder (after the
# build) writes kvserver_<version>_<arch>.deb from what "cmake --install"
# installs, under /usr: the programs in bin/ (the boot launcher and the
# sample modules in lib/kvserver/), libkvcore and the desktop tray plugin in
# the multi-arch library folder, the SDK, the sample pages and kav.ini in
# share/kvserver, the icons, the man pages and the systemd user unit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KvServer developers <kvserver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device agent of a peer-to-peer content-sharing service")
# The lines below the summary in the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "KvServer runs in the background on a desktop computer: a local web server
for the service's pages and extension modules, a client of the service's
broker, and the device's state on disk. It runs per user as the systemd
user service kvserver (systemctl --user enable --now kvserver), in
~/.local/share/kvserver. The package also holds the module SDK (headers,
pkg-config file kvsdk, CMake package kvsdk), sample modules and pages, and
the tools kvpost, kvkeyenc and kvbroker, a reference broker to try the
agent with.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries by package name. OpenSSL (libssl3) is also loaded at run
# time for the secure broker requests. GTK is for the desktop tray plugin
# only, which nothing else links: the agent runs headless without it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3, libuuid1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgtk-3-0")
set(CPACK_STRIP_FILES ON)
# The unit names the setup script by its absolute path, made at install time
# from the prefix: the install runs with the package's prefix and DESTDIR.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
