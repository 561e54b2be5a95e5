# Shared by test.sh and run.sh: package installation and the build.
KV_BUILD_DIR="${KV_BUILD_DIR:-$PWD/build}"

KV_PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl uuid-dev
  g++-multilib
  chromium
  python3 clang-format
  # The fuzz targets: clang with libFuzzer and the sanitizers' run-times.
  clang
  # The linker of every build (CMakeLists.txt, KV_USE_LLD).
  lld
  tinyproxy microsocks
  # The tray: GTK and GIO's D-Bus; its desktop tests run an X server, a
  # private session bus, and read windows and screenshots back.
  libgtk-3-dev xvfb dbus xdotool x11-utils imagemagick
  # The benchmark's peer.
  nginx-light
  # The package's tests: systemd-analyze verify on the user unit.
  systemd
  # The Windows build (scripts/build-windows.sh): mingw-w64 for 32-bit
  # Windows, GoogleTest's sources to cross-build, Wine to run the tests
  # (its 32-bit part from the i386 architecture, added when missing).
  g++-mingw-w64-i686 googletest wine wine32:i386
  # The Windows installer (cmake/KvWindows.cmake: kv_windows_installer).
  nsis
)

kv_install_packages() {
  local missing=()
  local pkg
  for pkg in "${KV_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages (run as root to install them): ${missing[*]}" >&2
    return 0
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # wine32 comes from the i386 architecture, which apt must know of first.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

kv_build() {
  cmake -S . -B "$KV_BUILD_DIR" -DKV_WERROR=ON
  cmake --build "$KV_BUILD_DIR" -j "$(nproc)"
}
