#!/usr/bin/env bash
# The Wine prefix the Windows build's tests run in: made on first use, with
# the null graphics driver (hidden windows, messages and FindWindow work
# without a display), served by a persistent wineserver that has been warmed
# once (Wine's services started). Without the warm-up, the first program started under ctest brings
# Wine's own services up, and they hold ctest's output pipe open until the
# test's time-out.
#
#   scripts/wine-env.sh up   [PREFIX]   make (when missing), start and warm
#   scripts/wine-env.sh down [PREFIX]   stop the prefix's wineserver
#   scripts/wine-env.sh run [--default-prefix PREFIX] PROGRAM [ARGUMENT...]
#                                       run a Windows program in the prefix,
#                                       bringing it up first when needed
#                                       (the tests' CMAKE_CROSSCOMPILING_EMULATOR)
#
# The prefix is PREFIX, else $KV_WINEPREFIX, else the --default-prefix of run.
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
  mkdir -p "$(dirname "$prefix")"
  export WINEPREFIX=$prefix
  local log="$prefix.log"
  (
    flock 9
    {
      if [ ! -f "$prefix/system.reg" ]; then
        wineboot -i
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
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

down() {
  local prefix=$1
  [ -d "$prefix" ] || return 0
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  # -k asks; -w waits until the server and Wine's services have ended.
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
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
    if [ "${1:-}" = "--default-prefix" ]; then
      default=$2
      shift 2
    fi
    prefix=${KV_WINEPREFIX:-$default}
    [ -n "$prefix" ] || die "run: no prefix (set KV_WINEPREFIX)"
    [ $# -ge 1 ] || die "run: no program"
    prefix=$(realpath -m "$prefix")
    up "$prefix"
    export WINEPREFIX=$prefix
    exec wine "$@"
    ;;
  *)
    die "usage: wine-env.sh up|down [PREFIX] | run [--default-prefix PREFIX] PROGRAM [ARGUMENT...]"
    ;;
esac
