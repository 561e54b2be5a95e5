#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and starts the installed agent
# on a "desktop" whose display cannot be opened: it must load the desktop tray
# plugin from the installed library folder (beside the installed core), whose
# back-end then reports the display, and the tray goes on headless.
# Usage: installed_plugin.sh <build dir> <cmake>
set -euo pipefail
build_dir=$1
cmake_bin=${2:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/kvtray.XXXXXX")
agent=""
cleanup() {
  if [ -n "$agent" ]; then
    kill "$agent" 2> /dev/null || true
    wait "$agent" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
"$cmake_bin" --install "$build_dir" --prefix "$prefix" > /dev/null
# The library folder: lib/ or Debian's multi-arch lib/<triplet>/.
plugin=$(find "$prefix"/lib* -name libkvtraydesktop.so)
core_dir=$(dirname "$(find "$prefix"/lib* -name libkvcore.so.0)")
[ "$(dirname "$plugin")" = "$core_dir" ] || { echo "plugin $plugin not beside the core in $core_dir" >&2; exit 1; }

mkdir -p "$work/www" "$work/doc" "$work/runtime"
printf '[Kavlane]\nLogLevel=3\nAppPort=0\nModules=\nBrokerIP=127.0.0.1\nBrokerPort=1\nBrokerSecurePort=1\n' \
  > "$work/www/kav.ini"
(
  cd "$work/www"
  export KV_RUNTIME_DIR="$work/runtime" DISPLAY=":kvtray-none" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  unset WAYLAND_DISPLAY XDG_RUNTIME_DIR
  exec "$prefix/bin/KvServer" -kbx > "$work/output.txt" 2>&1
) &
agent=$!

log="$work/www/KvDebug.log"
wanted="KvStatusNotifierTray: the display cannot be opened"
for _ in $(seq 1 600); do
  grep -q "$wanted" "$log" 2> /dev/null && break
  kill -0 "$agent" 2> /dev/null || break
  sleep 0.05
done
grep -q "$wanted" "$log" || { echo "the plugin's back-end did not run:" >&2; cat "$log" "$work/output.txt" >&2; exit 1; }
grep -q "KvTray: tray back-end: headless" "$log" || { echo "no headless fallback:" >&2; cat "$log" >&2; exit 1; }
if grep -q "KvTray: desktop tray unavailable" "$log"; then
  echo "the installed plugin was refused:" >&2
  cat "$log" >&2
  exit 1
fi
grep -qF "$(realpath "$plugin")" "/proc/$agent/maps" || { echo "$plugin is not mapped" >&2; exit 1; }
echo "installed agent loaded $plugin"
