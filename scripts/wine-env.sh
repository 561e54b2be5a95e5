#!/usr/bin/env bash
# The Wine prefix the Windows build's tests run in: made on first use, with
# the null graphics driver (hidden windows, messages and FindWindow work
# without a display), served by a persistent wineserver that has been warmed
# once (Wine's services started). Without the warm-up, the first program started under ctest brings
# Wine's own services up, and they hold ctest's output pipe open until the
# test's time-out.
#
#   scripts/wine-env.sh up   [PREFIX]   make (when missing), start and warm
#   scripts/wine-env.sh down [PREFIX]   stop the prefix's wineserver (and
#                                       its desktop twin's, and that Xvfb)
#   scripts/wine-env.sh run [--desktop] [--default-prefix PREFIX] PROGRAM [ARGUMENT...]
#                                       run a Windows program in the prefix,
#                                       bringing it up first when needed
#                                       (the tests' CMAKE_CROSSCOMPILING_EMULATOR)
#
# The prefix is PREFIX, else $KV_WINEPREFIX, else the --default-prefix of run.
#
# --desktop: the program runs in the prefix's desktop twin, PREFIX-desktop,
# with Wine's X11 driver on an Xvfb of the twin's own (started with it, its
# display in PREFIX-desktop.display, stopped by down PREFIX): for the tests
# that need what the null driver cannot give, the notification area, menus
# and dialogs that are drawn (label windows-desktop).
set -euo pipefail

export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

die() {
  echo "wine-env.sh: $*" >&2
  exit 2
}

# Makes the prefix when missing, and starts and warms its server when none
# runs. Serialised, so that tests started at once bring it up once. Wine's
# own processes outlive this script: they run in a session of their own (a
# time-out that ends the caller's process group must not end them), with
# none of the caller's files open (neither ctest's pipe nor the lock).
up() {
  local prefix=$1
  local driver=${2:-null}
  mkdir -p "$(dirname "$prefix")"
  export WINEPREFIX=$prefix
  local log="$prefix.log"
  (
    flock 9
    {
      if [ ! -f "$prefix/system.reg" ]; then
        wineboot -i
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$driver" /f
        # The server that made the prefix ends by itself; a persistent one follows.
        wineserver -w
      fi
      # 0: a new server started, to be warmed; 2: one runs already.
      status=0
      setsid -w wineserver -p || status=$?
      if [ "$status" -eq 0 ]; then
        setsid -w wine wineboot
        # The desktop's process (explorer.exe /desktop), which the first
        # window of the session would start otherwise: it would hold that
        # test's output open for as long as any other program runs. A window
        # of Wine's file explorer, started here, brings it up and keeps it
        # until down; every window test is spared its start (about a second).
        setsid wine explorer.exe &
      fi
      [ "$status" -eq 0 ] || [ "$status" -eq 2 ]
    } 9>&- </dev/null >>"$log" 2>&1 || die "cannot bring the prefix $prefix up (see $log)"
  ) 9>"$prefix.lock"
}

# Starts the desktop twin's Xvfb when none runs (serialised like up) and
# exports its DISPLAY. Xvfb picks a free display itself (-displayfd).
xvfb_up() {
  local prefix=$1
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    pid=$(cat "$prefix.xvfb-pid" 2>/dev/null || true)
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$prefix.display"
      setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$prefix.display" 9>&- </dev/null \
        >>"$prefix.log" 2>&1 &
      echo $! >"$prefix.xvfb-pid"
      for _ in $(seq 200); do
        [ -s "$prefix.display" ] && break
        sleep 0.05
      done
      [ -s "$prefix.display" ] || die "Xvfb did not start for $prefix (see $prefix.log)"
    fi
  ) 9>"$prefix.xlock"
  DISPLAY=":$(head -n 1 "$prefix.display")"
  export DISPLAY
}

down_one() {
  local prefix=$1
  [ -d "$prefix" ] || return 0
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  # -k asks; -w waits until the server and Wine's services have ended.
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
}

down() {
  local prefix=$1
  down_one "$prefix"
  down_one "$prefix-desktop"
  if [ -f "$prefix-desktop.xvfb-pid" ]; then
    kill "$(cat "$prefix-desktop.xvfb-pid")" 2>/dev/null || true
    rm -f "$prefix-desktop.xvfb-pid" "$prefix-desktop.display"
  fi
}

command=${1:-}
shift || true
case "$command" in
  up | down)
    prefix=${1:-${KV_WINEPREFIX:-}}
    [ -n "$prefix" ] || die "$command: no prefix (give one, or set KV_WINEPREFIX)"
    prefix=$(realpath -m "$prefix")
    "$command" "$prefix"
    ;;
  run)
    default=""
    desktop=0
    if [ "${1:-}" = "--desktop" ]; then
      desktop=1
      shift
    fi
    if [ "${1:-}" = "--default-prefix" ]; then
      default=$2
      shift 2
    fi
    prefix=${KV_WINEPREFIX:-$default}
    [ -n "$prefix" ] || die "run: no prefix (set KV_WINEPREFIX)"
    [ $# -ge 1 ] || die "run: no program"
    prefix=$(realpath -m "$prefix")
    if [ "$desktop" -eq 1 ]; then
      prefix="$prefix-desktop"
      xvfb_up "$prefix"
      up "$prefix" x11
    else
      up "$prefix"
    fi
    export WINEPREFIX=$prefix
    exec wine "$@"
    ;;
  *)
    die "usage: wine-env.sh up|down [PREFIX] | run [--desktop] [--default-prefix PREFIX] PROGRAM [ARGUMENT...]"
    ;;
esac
