#!/usr/bin/env bash
# The Debian package, checked from the build tree without installing it on
# the machine. One step per CTest test; the package is made once (contents)
# into a folder the other steps share and clean removes.
#
#   package_test.sh contents <build dir> <package dir> <version>
#       cpack -G DEB writes the package; dpkg-deb shows every file a fresh
#       machine needs and the control fields.
#   package_test.sh fresh-install <package dir>
#       the package extracted into a temporary root; its setup script makes a
#       user folder in a temporary XDG_DATA_HOME, the extracted launcher runs
#       the extracted agent there, which serves index.html on its port and
#       stops in order on SIGTERM.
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

the_package() {
  local found=("$1"/kvserver_*.deb)
  [ -f "${found[0]}" ] || fail "no package in $1"
  echo "${found[0]}"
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
    multiarch=$(gcc -print-multiarch)
    listing=$(dpkg-deb -c "$deb" | awk '{ name = $6; if ($7 == "->") name = name " -> " $8; print name }')
    missing=()
    for item in \
      ./usr/bin/KvServer ./usr/bin/kvpost ./usr/bin/kvkeyenc ./usr/bin/kvbroker \
      "./usr/bin/kavboot -> ../lib/kvserver/kavboot.exe" \
      ./usr/lib/kvserver/kavboot.exe "./usr/lib/kvserver/KvServer -> ../../bin/KvServer" \
      ./usr/lib/kvserver/kvserver-setup \
      ./usr/lib/kvserver/modules/KvStatusModule.dll ./usr/lib/kvserver/modules/KvDiagnosticModule.dll \
      ./usr/lib/kvserver/modules/KvStatusModule.htx \
      "./usr/lib/$multiarch/libkvcore.so.$version" "./usr/lib/$multiarch/libkvcore.so.0 -> libkvcore.so.$version" \
      "./usr/lib/$multiarch/libkvcore.so -> libkvcore.so.0" "./usr/lib/$multiarch/libkvtraydesktop.so" \
      ./usr/include/kvsdk/kvsdk.h ./usr/include/kvsdk/sdk/KvPeerModule.h ./usr/include/kvsdk/sdk/KvModuleExport.h \
      "./usr/lib/$multiarch/pkgconfig/kvsdk.pc" "./usr/lib/$multiarch/cmake/kvsdk/kvsdkConfig.cmake" \
      "./usr/lib/$multiarch/cmake/kvsdk/kvsdkConfigVersion.cmake" \
      ./usr/share/kvserver/kav.ini ./usr/share/kvserver/icons/kvserver-16.png \
      ./usr/share/icons/hicolor/16x16/apps/kvserver.png ./usr/share/icons/hicolor/22x22/apps/kvserver.png \
      ./usr/share/icons/hicolor/32x32/apps/kvserver.png ./usr/share/icons/hicolor/48x48/apps/kvserver.png \
      ./usr/share/icons/hicolor/scalable/apps/kvserver.svg \
      ./usr/share/man/man1/KvServer.1.gz ./usr/share/man/man1/kavboot.1.gz ./usr/share/man/man1/kvpost.1.gz \
      ./usr/share/man/man1/kvkeyenc.1.gz ./usr/share/man/man1/kvbroker.1.gz \
      ./usr/lib/systemd/user/kvserver.service; do
      grep -qxF "$item" <<< "$listing" || missing+=("$item")
    done
    # Every sample web page, whatever the folder holds.
    source_web=$(dirname "$0")/../../examples/web
    while IFS= read -r page; do
      grep -qxF "./usr/share/kvserver/web/${page#./}" <<< "$listing" || missing+=("web page ${page#./}")
    done < <(cd "$source_web" && find . -type f)
    [ "${#missing[@]}" -eq 0 ] || { printf '%s\n' "$listing" >&2; fail "not in the package: ${missing[*]}"; }
    # Nothing from the build tree's paths, and nothing left under /usr/local.
    if grep -q '^./usr/local' <<< "$listing"; then fail "files under /usr/local"; fi

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = kvserver ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    # The package names of a field, one a line, without their versions.
    # (Read whole before grep: grep -q ending a pipe early fails it.)
    names() { field "$1" | sed -E 's/ \([^)]*\)//g; s/, */\n/g'; }
    depends=$(names Depends)
    recommends=$(names Recommends)
    for package in libc6 libstdc++6 libssl3 libuuid1; do
      grep -qxF "$package" <<< "$depends" || fail "Depends lacks $package: $(field Depends)"
    done
    if grep -q gtk <<< "$depends"; then fail "GTK is a dependency: $(field Depends)"; fi
    grep -qxF libgtk-3-0 <<< "$recommends" || fail "Recommends: $(field Recommends)"
    [[ "$(field Description)" == "device agent"* ]] || fail "Description: $(field Description)"
    echo "$deb holds every file"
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

    "$setup" 2> "$work/setup.txt" || { cat "$work/setup.txt" >&2; fail "setup"; }
    for file in index.html vclient/port.htx KvStatusModule.dll KvDiagnosticModule.dll KvStatusModule.htx kav.ini; do
      [ -f "$www/$file" ] || fail "setup did not make $www/$file"
    done
    [ -d "$folder/doc" ] || fail "no $folder/doc for the port file"
    [ "$(readlink "$www/kavboot.exe")" = "$root/usr/lib/kvserver/kavboot.exe" ] || fail "kavboot.exe link"
    grep -qx "AppPath=$www" "$www/kav.ini" || fail "AppPath: $(grep AppPath "$www/kav.ini")"
    grep -qx "AppPort=4080" "$www/kav.ini" || fail "AppPort: $(grep AppPort "$www/kav.ini")"

    # The user's kav.ini is the user's: a second start keeps it; a page the
    # folder lost comes back. No broker: the login fails at once.
    sed -i -e 's/^BrokerPort=.*/BrokerPort=1/' -e 's/^BrokerSecurePort=.*/BrokerSecurePort=1/' \
      -e 's/^AppPort=.*/AppPort=0/' "$www/kav.ini"
    cp "$www/kav.ini" "$work/kav.ini.user"
    rm "$www/index.html"
    "$setup" --launch > "$work/agent.txt" 2>&1 &
    launcher=$!
    for _ in $(seq 1 600); do
      grep -qE 'kvPort = [0-9]+' "$folder/doc/port.js" 2> /dev/null && break
      kill -0 "$launcher" 2> /dev/null || break
      sleep 0.05
    done
    port=$(sed -nE 's/.*kvPort = ([0-9]+).*/\1/p' "$folder/doc/port.js" 2> /dev/null || true)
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
