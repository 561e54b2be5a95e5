#!/usr/bin/env bash
# The Debian packages kvserver and kvserver-dev, checked from the build tree
# without installing them on the machine. One step per CTest test; the
# packages are made once (contents) into a folder the other steps share and
# clean removes.
#
#   package_test.sh contents <build dir> <package dir> <version>
#       cpack -G DEB writes both packages; dpkg-deb shows every file a fresh
#       machine needs in the right package, none in both, and the control
#       fields.
#   package_test.sh settings <package dir> <source dir>
#       the example kav.ini names no device, logs errors only, explains
#       every key (and the configuration page names each); kvsdk.pc adds no
#       run path; both packages carry the copyright file.
#   package_test.sh fresh-install <package dir>
#       kvserver alone extracted into a temporary root; kvserver-setup --help
#       changes nothing; its setup makes a user folder in a temporary
#       XDG_DATA_HOME, the extracted launcher runs the extracted agent there,
#       which serves index.html on its port and stops in order on SIGTERM.
#   package_test.sh sdk-module <package dir> <source dir>
#       both packages extracted; the README's module, built with its
#       pkg-config line and with the CMake lines of docs/modules.md against
#       the extracted SDK, installed and listed as the README says, answers
#       through the extracted agent once it runs again, online with the
#       extracted kvbroker; a rebuilt module answers without a restart.
#   package_test.sh unit <package dir>
#       systemd-analyze verify passes on the unit (its paths pointed into the
#       extracted root) and fails on a unit whose program is missing.
#   package_test.sh clean <package dir>
set -euo pipefail
step=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The package file of kvserver (the_package DIR) or kvserver-dev
# (the_package DIR -dev).
the_package() {
  local found=("$1/kvserver${2:-}"_*.deb)
  [ -f "${found[0]}" ] || fail "no package kvserver${2:-} in $1"
  echo "${found[0]}"
}

# The file names a package holds, a link as "name -> target".
listing() {
  dpkg-deb -c "$1" | awk '{ name = $6; if ($7 == "->") name = name " -> " $8; print name }'
}

# The lines of names that listing $1 lacks, each named in the failure.
expect_listed() {
  local list=$1 item missing=()
  shift
  for item in "$@"; do
    grep -qxF "$item" <<< "$list" || missing+=("$item")
  done
  [ "${#missing[@]}" -eq 0 ] || { printf '%s\n' "$list" >&2; fail "not in the package: ${missing[*]}"; }
}

# Waits until the agent of user folder $1 wrote its port file, while process
# $2 runs; prints the port.
wait_for_port() {
  for _ in $(seq 1 600); do
    grep -qE 'kvPort = [0-9]+' "$1/doc/port.js" 2> /dev/null && break
    kill -0 "$2" 2> /dev/null || break
    sleep 0.05
  done
  sed -nE 's/.*kvPort = ([0-9]+).*/\1/p' "$1/doc/port.js" 2> /dev/null || true
}

case "$step" in
  contents)
    build_dir=$2 out=$3 version=$4
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$build_dir" && cpack -G DEB -B "$out" > "$out/cpack.txt" 2>&1) || { cat "$out/cpack.txt" >&2; fail "cpack"; }
    # CPack's staging folder is not needed by the other steps.
    rm -rf "$out/_CPack_Packages"
    deb=$(the_package "$out")
    dev=$(the_package "$out" -dev)
    [ "$(find "$out" -name '*.deb' | wc -l)" -eq 2 ] || fail "not two packages: $(ls "$out")"
    multiarch=$(gcc -print-multiarch)
    lib=./usr/lib/$multiarch
    runtime_files=$(listing "$deb")
    dev_files=$(listing "$dev")
    expect_listed "$runtime_files" \
      ./usr/bin/KvServer ./usr/bin/kvpost ./usr/bin/kvkeyenc ./usr/bin/kvbroker \
      "./usr/bin/kavboot -> ../lib/kvserver/kavboot.exe" \
      ./usr/lib/kvserver/kavboot.exe "./usr/lib/kvserver/KvServer -> ../../bin/KvServer" \
      ./usr/lib/kvserver/kvserver-setup \
      ./usr/lib/kvserver/modules/KvStatusModule.dll ./usr/lib/kvserver/modules/KvDiagnosticModule.dll \
      ./usr/lib/kvserver/modules/KvStatusModule.htx \
      "$lib/libkvcore.so.$version" "$lib/libkvcore.so.0 -> libkvcore.so.$version" "$lib/libkvtraydesktop.so" \
      ./usr/share/kvserver/kav.ini ./usr/share/kvserver/icons/kvserver-16.png \
      ./usr/share/icons/hicolor/16x16/apps/kvserver.png ./usr/share/icons/hicolor/22x22/apps/kvserver.png \
      ./usr/share/icons/hicolor/32x32/apps/kvserver.png ./usr/share/icons/hicolor/48x48/apps/kvserver.png \
      ./usr/share/icons/hicolor/scalable/apps/kvserver.svg \
      ./usr/share/man/man1/KvServer.1.gz ./usr/share/man/man1/kavboot.1.gz ./usr/share/man/man1/kvpost.1.gz \
      ./usr/share/man/man1/kvkeyenc.1.gz ./usr/share/man/man1/kvbroker.1.gz \
      ./usr/lib/systemd/user/kvserver.service ./usr/share/doc/kvserver/copyright
    # Every sample web page, whatever the folder holds.
    source_web=$(dirname "$0")/../../examples/web
    pages=()
    while IFS= read -r page; do
      pages+=("./usr/share/kvserver/web/${page#./}")
    done < <(cd "$source_web" && find . -type f)
    expect_listed "$runtime_files" "${pages[@]}"
    expect_listed "$dev_files" \
      ./usr/include/kvsdk/kvsdk.h ./usr/include/kvsdk/sdk/KvPeerModule.h ./usr/include/kvsdk/sdk/KvModuleExport.h \
      ./usr/include/kvsdk/device/KvSettings.h ./usr/include/kvsdk/platform/KvExport.h \
      "$lib/libkvcore.so -> libkvcore.so.0" "$lib/pkgconfig/kvsdk.pc" "$lib/cmake/kvsdk/kvsdkConfig.cmake" \
      "$lib/cmake/kvsdk/kvsdkConfigVersion.cmake" ./usr/share/doc/kvserver-dev/copyright
    # The SDK stays out of the runtime package, and the dev package holds the
    # SDK alone; no file is in both (dpkg refuses to install two packages
    # that share one).
    if grep -E '^\./usr/include|/pkgconfig/|/cmake/kvsdk|/libkvcore\.so -> ' <<< "$runtime_files"; then
      fail "the SDK in the runtime package"
    fi
    ma_lib="usr/lib/$multiarch"
    sdk_pattern="^\./($|usr/$|usr/include/|usr/lib/$|$ma_lib/$|$ma_lib/libkvcore\.so -> |$ma_lib/pkgconfig/"
    sdk_pattern+="|$ma_lib/cmake/($|kvsdk/)|usr/share/$|usr/share/doc/$|usr/share/doc/kvserver-dev/)"
    outside=$(grep -vE "$sdk_pattern" <<< "$dev_files" || true)
    [ -z "$outside" ] || fail "kvserver-dev holds more than the SDK: $outside"
    shared=$(comm -12 <(grep -v '/$' <<< "$runtime_files" | sort) <(grep -v '/$' <<< "$dev_files" | sort))
    [ -z "$shared" ] || fail "in both packages: $shared"
    # Nothing left under /usr/local.
    if grep -q '^./usr/local' <<< "$runtime_files$dev_files"; then fail "files under /usr/local"; fi

    field() { dpkg-deb -f "$1" "$2"; }
    # The package names of a field, one a line, without their versions.
    # (Read whole before grep: grep -q ending a pipe early fails it.)
    names() { field "$1" "$2" | sed -E 's/ \([^)]*\)//g; s/, */\n/g'; }
    for package in "$deb" "$dev"; do
      [ "$(field "$package" Version)" = "$version" ] || fail "Version: $(field "$package" Version)"
      [ "$(field "$package" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "Architecture: $(field "$package" Architecture)"
      [ -n "$(field "$package" Maintainer)" ] || fail "no Maintainer"
    done
    [ "$(field "$deb" Package)" = kvserver ] || fail "Package: $(field "$deb" Package)"
    [ "$(field "$deb" Section)" = net ] || fail "Section: $(field "$deb" Section)"
    depends=$(names "$deb" Depends)
    for package in libc6 libstdc++6 libssl3 libuuid1; do
      grep -qxF "$package" <<< "$depends" || fail "Depends lacks $package: $(field "$deb" Depends)"
    done
    if grep -q gtk <<< "$depends"; then fail "GTK is a dependency: $(field "$deb" Depends)"; fi
    grep -qxF libgtk-3-0 <<< "$(names "$deb" Recommends)" || fail "Recommends: $(field "$deb" Recommends)"
    [[ "$(field "$deb" Description)" == "device agent of a peer-to-peer content-sharing service"$'\n'* ]] ||
      fail "Description: $(field "$deb" Description)"
    [ "$(field "$dev" Package)" = kvserver-dev ] || fail "Package: $(field "$dev" Package)"
    [ "$(field "$dev" Section)" = libdevel ] || fail "Section: $(field "$dev" Section)"
    [ "$(field "$dev" Depends)" = "kvserver (= $version)" ] || fail "Depends: $(field "$dev" Depends)"
    [[ "$(field "$dev" Description)" == "module SDK of the KvServer device agent"$'\n'* ]] ||
      fail "Description: $(field "$dev" Description)"
    echo "$deb and $dev hold every file, each in its package"
    ;;

  settings)
    out=$2 source=$3
    work=$(mktemp -d "${TMPDIR:-/tmp}/kvpkgset.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    dpkg-deb -x "$(the_package "$out")" "$work/root"
    dpkg-deb -x "$(the_package "$out" -dev)" "$work/root"
    ini=$work/root/usr/share/kvserver/kav.ini
    # No device identity: the broker names each device itself.
    grep -qx 'DeviceSID=None' "$ini" || fail "DeviceSID: $(grep -i '^DeviceSID' "$ini")"
    if grep -inE '^(DeviceUID|DeviceKey|UserUID|UserSID|BrokerSID)=' "$ini"; then fail "a device identity in $ini"; fi
    if grep -in 'demo' "$ini"; then fail "the demo's settings in $ini"; fi
    grep -qx 'LogLevel=1' "$ini" || fail "LogLevel: $(grep -i '^LogLevel' "$ini")"
    # A comment right above every key, and every key on the configuration page.
    awk '/^\[/ { previous = $0; next }
         /^[^;#].*=/ { if (previous !~ /^;/) { print "no comment above " $0; bad = 1 } }
         { previous = $0 }
         END { exit bad }' "$ini" || fail "keys without a comment in $ini"
    keys=$(sed -nE 's/^([^;#[][^=]*)=.*/\1/p' "$ini")
    [ "$(wc -l <<< "$keys")" -ge 15 ] || fail "only these keys: $keys"
    while IFS= read -r key; do
      grep -qF "\`$key\`" "$source/docs/configuration.md" || fail "$key is not on docs/configuration.md"
    done <<< "$keys"
    pc=$(find "$work/root" -name kvsdk.pc)
    if grep -in 'rpath' "$pc"; then fail "kvsdk.pc adds a run path"; fi
    grep -q -- '-lkvcore' "$pc" || fail "kvsdk.pc links no kvcore: $(cat "$pc")"
    for package in kvserver kvserver-dev; do
      cmp "$work/root/usr/share/doc/$package/copyright" "$source/packaging/copyright" ||
        fail "copyright of $package"
    done
    echo "the example kav.ini, kvsdk.pc and the copyright files are as a user should get them"
    ;;

  fresh-install)
    out=$2
    deb=$(the_package "$out")
    work=$(mktemp -d "${TMPDIR:-/tmp}/kvpkg.XXXXXX")
    launcher=""
    cleanup() {
      if [ -n "$launcher" ]; then
        kill -KILL "$launcher" 2> /dev/null || true
        wait "$launcher" 2> /dev/null || true
      fi
      rm -rf "$work"
    }
    trap cleanup EXIT
    root=$work/root
    dpkg-deb -x "$deb" "$root"
    export HOME=$work/home XDG_DATA_HOME=$work/data KV_RUNTIME_DIR=$work/runtime
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR KV_AGENT
    setup=$root/usr/lib/kvserver/kvserver-setup
    folder=$XDG_DATA_HOME/kvserver
    www=$folder/www

    # --help says what the script does and makes nothing; an option it does
    # not know fails and makes nothing either.
    status=0
    "$setup" --help > "$work/help.txt" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$work/help.txt" >&2; fail "--help ended with $status"; }
    grep -q '^Usage: kvserver-setup \[--launch' "$work/help.txt" || { cat "$work/help.txt" >&2; fail "--help"; }
    grep -q -- '--help' "$work/help.txt" || fail "--help does not name --help"
    status=0
    "$setup" --lunch > "$work/wrong.txt" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "an unknown option ended with $status"
    grep -q 'unknown option --lunch' "$work/wrong.txt" || { cat "$work/wrong.txt" >&2; fail "unknown option"; }
    [ ! -e "$XDG_DATA_HOME" ] && [ ! -e "$HOME" ] || fail "kvserver-setup --help or --lunch made $(find "$work" -newer "$deb")"

    "$setup" 2> "$work/setup.txt" || { cat "$work/setup.txt" >&2; fail "setup"; }
    for file in index.html vclient/port.htx KvStatusModule.dll KvDiagnosticModule.dll KvStatusModule.htx kav.ini; do
      [ -f "$www/$file" ] || fail "setup did not make $www/$file"
    done
    [ -d "$folder/doc" ] || fail "no $folder/doc for the port file"
    [ "$(readlink "$www/kavboot.exe")" = "$root/usr/lib/kvserver/kavboot.exe" ] || fail "kavboot.exe link"
    grep -qx "AppPath=$www" "$www/kav.ini" || fail "AppPath: $(grep AppPath "$www/kav.ini")"
    grep -qx "AppPort=4080" "$www/kav.ini" || fail "AppPort: $(grep AppPort "$www/kav.ini")"

    # The user's kav.ini is the user's: a second start keeps it; a page the
    # folder lost comes back. No broker: the heartbeat fails at once.
    sed -i -e 's/^BrokerPort=.*/BrokerPort=1/' -e 's/^BrokerSecurePort=.*/BrokerSecurePort=1/' \
      -e 's/^AppPort=.*/AppPort=0/' "$www/kav.ini"
    cp "$www/kav.ini" "$work/kav.ini.user"
    rm "$www/index.html"
    "$setup" --launch > "$work/agent.txt" 2>&1 &
    launcher=$!
    port=$(wait_for_port "$folder" "$launcher")
    [ -n "$port" ] || { cat "$work/agent.txt" >&2; fail "the agent wrote no port file"; }
    grep -qx "AppPath=$www" "$www/kav.ini" && grep -qx "BrokerPort=1" "$www/kav.ini" ||
      fail "the user's kav.ini was replaced"

    # The launcher (the script became it) runs the extracted agent and library.
    [ "$(readlink "/proc/$launcher/exe")" = "$root/usr/lib/kvserver/kavboot.exe" ] || fail "the launcher is not the main process"
    agent=$(cat "/proc/$launcher/task/$launcher/children")
    agent=${agent%% *}
    [ -n "$agent" ] || fail "the launcher runs no agent"
    [ "$(readlink "/proc/$agent/exe")" = "$root/usr/bin/KvServer" ] || fail "agent $(readlink "/proc/$agent/exe")"
    grep -qF "$root/usr/lib/$(gcc -print-multiarch)/libkvcore.so" "/proc/$agent/maps" || fail "extracted libkvcore not used"

    python3 -c 'import sys, urllib.request
sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=10).read())' \
      "http://127.0.0.1:$port/index.html" > "$work/index.html" || fail "index.html not served"
    cmp -s "$work/index.html" "$root/usr/share/kvserver/web/index.html" || fail "index.html differs"

    kill -TERM "$launcher"
    status=0
    wait "$launcher" || status=$?
    launcher=""
    [ "$status" -eq 0 ] || { cat "$work/agent.txt" >&2; fail "the launcher ended with $status"; }
    ! kill -0 "$agent" 2> /dev/null || fail "the agent still runs"
    # The orderly shutdown moves the debug log to its backup.
    [ -f "$www/KvDebugLog.bak" ] && [ ! -e "$www/KvDebug.log" ] || fail "no orderly shutdown: $(ls "$www")"
    echo "the extracted package set up $www and served index.html on port $port"
    ;;

  sdk-module)
    out=$2 source=$3
    work=$(mktemp -d "${TMPDIR:-/tmp}/kvpkgsdk.XXXXXX")
    launcher="" broker=""
    cleanup() {
      for process in "$launcher" "$broker"; do
        if [ -n "$process" ]; then
          kill -KILL "$process" 2> /dev/null || true
          wait "$process" 2> /dev/null || true
        fi
      done
      rm -rf "$work"
    }
    trap cleanup EXIT
    root=$work/root
    dpkg-deb -x "$(the_package "$out")" "$root"
    dpkg-deb -x "$(the_package "$out" -dev)" "$root"
    multiarch=$(gcc -print-multiarch)
    # A user of the README: a home of their own, the default data folder.
    export HOME=$work/home KV_RUNTIME_DIR=$work/runtime
    unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR KV_AGENT
    mkdir -p "$HOME"
    folder=$HOME/.local/share/kvserver
    www=$folder/www

    # The module and the commands as the quick start gives them.
    readme=$source/README.md
    mkdir -p "$work/src" "$work/cmake-src"
    awk '/^```cpp$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$readme" > "$work/src/KvHelloModule.cc"
    grep -q 'KV_EXPORT_MODULE(KvHelloModule' "$work/src/KvHelloModule.cc" || fail "no module in $readme"
    build_line=$(grep -m1 '^g++ .*KvHelloModule.dll$' "$readme" || true)
    install_line=$(grep -m1 '^install -m 644 KvHelloModule.dll ~/.local/share/kvserver/www/$' "$readme" || true)
    list_line=$(grep -m1 "^sed -i 's/^Modules=.*/&KvHelloModule.dll;/' ~/.local/share/kvserver/www/kav.ini$" "$readme" || true)
    path=$(sed -nE "s|^curl 'http://localhost:4080(/KvHelloModule.dll[^']*)'$|\1|p" "$readme")
    [ -n "$build_line" ] && [ -n "$install_line" ] && [ -n "$list_line" ] && [ -n "$path" ] ||
      fail "the quick start lacks a step: build '$build_line' install '$install_line' list '$list_line' path '$path'"
    run_line() { (cd "$work/src" && eval "$1") || fail "the quick start's line failed: $1"; }

    # pkg-config finds the extracted SDK from where its kvsdk.pc sits.
    export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig
    [[ "$(pkg-config --cflags kvsdk)" == "-I$root/"* ]] || fail "kvsdk.pc outside the package: $(pkg-config --cflags kvsdk)"
    run_line "$build_line"

    # The extracted kvbroker answers the heartbeat: the device is online.
    "$root/usr/bin/kvbroker" --plain-port 0 --secure-port 0 --admin-port 0 --record "$work/broker.txt" \
      --ready-file "$work/broker.ready" --quiet > /dev/null 2>&1 &
    broker=$!
    for _ in $(seq 1 400); do
      [ -s "$work/broker.ready" ] || ! kill -0 "$broker" 2> /dev/null && break
      sleep 0.05
    done
    broker_port() { sed -nE "s/.* $1=([0-9]+).*/\1/p" "$work/broker.ready"; }
    [ -n "$(broker_port plain)" ] || fail "the extracted kvbroker did not start"

    "$root/usr/lib/kvserver/kvserver-setup" 2> "$work/setup.txt" || { cat "$work/setup.txt" >&2; fail "setup"; }
    sed -i -e "s/^BrokerPort=.*/BrokerPort=$(broker_port plain)/" \
      -e "s/^BrokerSecurePort=.*/BrokerSecurePort=$(broker_port secure)/" -e 's/^AppPort=.*/AppPort=0/' "$www/kav.ini"
    launch() {
      rm -f "$folder/doc/port.js"
      "$root/usr/lib/kvserver/kvserver-setup" --launch >> "$work/agent.txt" 2>&1 &
      launcher=$!
      port=$(wait_for_port "$folder" "$launcher")
      [ -n "$port" ] || { cat "$work/agent.txt" >&2; fail "the agent wrote no port file"; }
    }
    stop() {
      kill -TERM "$launcher"
      status=0
      wait "$launcher" || status=$?
      launcher=""
      [ "$status" -eq 0 ] || { cat "$work/agent.txt" >&2; fail "the launcher ended with $status"; }
    }
    # The agent's whole answer to a request for $1 (default: the module's path).
    ask() {
      python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(("GET " + sys.argv[2] + " HTTP/1.0\r\n\r\n").encode())
answer = b""
while chunk := s.recv(4096):
    answer += chunk
sys.stdout.write(answer.decode("latin-1"))' "$port" "${1:-$path}" 2> /dev/null || true
    }
    # Waits until the device is online (the broker answered a heartbeat), as
    # the status page's data says.
    wait_online() {
      for _ in $(seq 1 300); do
        [[ "$(ask /KvDiagnosticModule.dll?operation=live)" == *'"online":true'* ]] && return 0
        sleep 0.1
      done
      cat "$work/agent.txt" >&2
      fail "the device did not come online: $(ask /KvDiagnosticModule.dll?operation=live)"
    }
    launch

    # Installed and listed while the agent runs (online, so a listed module
    # would answer): not a module until it starts again, as the quick start
    # says.
    wait_online
    run_line "$install_line"
    run_line "$list_line"
    grep -qx 'Modules=KvDiagnosticModule.dll;KvHelloModule.dll;' "$www/kav.ini" ||
      fail "Modules: $(grep '^Modules' "$www/kav.ini")"
    if [[ "$(ask)" == *hello* ]]; then fail "a module listed after the start answered"; fi
    stop
    launch
    wait_online
    [ "$(ask)" = $'HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello Chromium user' ] ||
      fail "the module answered '$(ask)'"

    # Built again (other words) with the CMake package and installed the same
    # way: the next request has the new module, without a restart.
    awk '/^```cmake$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source/docs/modules.md" \
      > "$work/cmake-src/CMakeLists.txt"
    grep -q '^kvsdk_add_module(KvHelloModule KvHelloModule.cc)' "$work/cmake-src/CMakeLists.txt" ||
      fail "no CMake lines in docs/modules.md"
    sed 's/\\n\\nhello "/\\n\\nhi "/' "$work/src/KvHelloModule.cc" > "$work/cmake-src/KvHelloModule.cc"
    cmake -S "$work/cmake-src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/cmake.txt" 2>&1 ||
      { cat "$work/cmake.txt" >&2; fail "cmake against the extracted SDK"; }
    grep -qx "kvsdk_DIR:PATH=$root/usr/lib/$multiarch/cmake/kvsdk" "$work/cmake-build/CMakeCache.txt" ||
      fail "CMake found another kvsdk: $(grep kvsdk_DIR "$work/cmake-build/CMakeCache.txt")"
    cmake --build "$work/cmake-build" >> "$work/cmake.txt" 2>&1 || { cat "$work/cmake.txt" >&2; fail "cmake --build"; }
    cp "$work/cmake-build/KvHelloModule.dll" "$work/src/KvHelloModule.dll"
    run_line "$install_line"
    [ "$(ask)" = $'HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhi Chromium user' ] ||
      fail "the rebuilt module answered '$(ask)'"
    stop
    echo "the quick start's module, built against the extracted SDK, answers through the extracted agent"
    ;;

  unit)
    out=$2
    deb=$(the_package "$out")
    work=$(mktemp -d "${TMPDIR:-/tmp}/kvunit.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    root=$work/root
    dpkg-deb -x "$deb" "$root"
    unit=$root/usr/lib/systemd/user/kvserver.service
    grep -qx "ExecStartPre=/usr/lib/kvserver/kvserver-setup" "$unit" || fail "ExecStartPre: $(grep ExecStartPre "$unit")"
    grep -qx "ExecStart=/usr/lib/kvserver/kvserver-setup --launch" "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
    mkdir -p "$work/good" "$work/broken"
    # Checked as the user's service manager would load it.
    mkdir -m 700 "$work/runtime"
    # Documentation= pages are looked up with man, in the package.
    verify() { MANPATH=$root/usr/share/man XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$1"; }
    sed "s|/usr/lib/kvserver/|$root/usr/lib/kvserver/|g" "$unit" > "$work/good/kvserver.service"
    verify "$work/good/kvserver.service" > "$work/verify.txt" 2>&1 ||
      { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
    # Settings it cannot parse are only warned about: any line naming the
    # unit fails the check.
    if grep -q "kvserver.service" "$work/verify.txt"; then
      cat "$work/verify.txt" >&2
      fail "systemd-analyze warns about the unit"
    fi
    # A unit whose program is not there fails.
    sed "s|/usr/lib/kvserver/|$work/nothing/|g" "$unit" > "$work/broken/kvserver.service"
    if verify "$work/broken/kvserver.service" > /dev/null 2>&1; then
      fail "systemd-analyze verify passed a unit without its program"
    fi
    echo "systemd-analyze verify passes the unit"
    ;;

  clean)
    rm -rf "$2"
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
