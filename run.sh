#!/usr/bin/env bash
# Builds KvServer and starts it on its embedded default: the reference broker
# (kvbroker) on 127.0.0.1, and the agent on a demo working folder (run/ beside
# this script, or $KV_RUN_DIR) holding the sample web pages, the sample modules
# and a kav.ini of its own. The demo device logs in with the broker, polls it
# and carries out the demo messages it queues; the agent runs under its boot
# launcher (kavboot.exe). Prints the address to open; Ctrl-C ends both in
# order.
#
# KV_DEMO_PROXY=http or KV_DEMO_PROXY=socks puts a local proxy between the
# agent and the broker: tinyproxy (HTTP, CONNECT for the TLS requests) or
# microsocks (SOCKS 5) on 127.0.0.1, port KV_DEMO_PROXY_PORT (default 8888,
# or 1080 for SOCKS), its configuration and log in run/proxy/. The agent gets
# the proxy through http_proxy and https_proxy, or all_proxy=socks5://...;
# no_proxy is cleared. KV_DEMO_PROXY_AUTH=user:password makes the proxy ask
# for those credentials and puts them into the proxy address the agent reads.
#
# One demo per folder: before anything is installed, built or changed, the
# script ends with status 1 when a demo (or an agent) already runs in the
# folder or when a port the demo needs is taken. It holds a lock on the run
# folder for as long as any of its processes runs. KV_DEMO_PREBUILT=1 uses
# the programs in KV_BUILD_DIR as they are (no package check, no build).
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup.sh

run_dir="${KV_RUN_DIR:-$PWD/run}"
run_dir=$(realpath -m "$run_dir")
www="$run_dir/www"
admin_port="${KV_BROKER_ADMIN_PORT:-8089}"

# The demo's settings: its kav.ini once made, until then the example it is
# made from.
settings_file="$www/kav.ini"
[ -f "$settings_file" ] || settings_file=$PWD/examples/kav.ini
setting() { sed -nE "s/^$1=(.*)$/\1/p" "$settings_file" | head -n 1 | tr -d '\r'; }

refuse() {
  echo "run.sh: $*" >&2
  echo "run.sh: nothing was started or changed" >&2
  exit 1
}

# A process's program name; for a script, the script's.
process_name() {
  local name
  name=$(cat "/proc/$1/comm" 2> /dev/null) || return 0
  case "$name" in
    bash | sh) name=$(tr '\0' '\n' < "/proc/$1/cmdline" 2> /dev/null | sed -n 2p) && name=${name##*/} ;;
  esac
  echo "$name"
}

# The processes (name and number) that have the run folder open: the lock
# below, which every process of a demo inherits.
lock_holders() {
  local fd pid holders=()
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2> /dev/null)" = "$run_dir" ]; then
      pid=${fd#/proc/}
      pid=${pid%%/*}
      holders+=("$(process_name "$pid") $pid")
    fi
  done
  printf '%s\n' "${holders[@]}" | sort -u -k2n | paste -sd, - | sed 's/,/, /g'
}

# Agents and launchers working in the web folder, started by the demo or by
# hand (KvServer -kbx in run/www).
agents_in_www() {
  local cwd pid name found=()
  for cwd in /proc/[0-9]*/cwd; do
    [ "$(readlink "$cwd" 2> /dev/null)" = "$www" ] || continue
    pid=${cwd#/proc/}
    pid=${pid%/cwd}
    name=$(cat "/proc/$pid/comm" 2> /dev/null) || continue
    case "$name" in KvServer | kavboot.exe) found+=("$name $pid") ;; esac
  done
  printf '%s\n' "${found[@]}" | paste -sd, - | sed 's/,/, /g'
}

lock_run_dir() {
  exec 9< "$run_dir"
  flock -n 9
}

if [ -d "$run_dir" ] && ! lock_run_dir; then
  exec 9<&-
  refuse "a demo is already running in $run_dir ($(lock_holders)); end it first (Ctrl-C where it runs) or set KV_RUN_DIR to another folder"
fi
if [ -d "$www" ]; then
  agents=$(agents_in_www)
  if [ -n "$agents" ]; then
    refuse "an agent is already running in $www ($agents); end it first or set KV_RUN_DIR to another folder"
  fi
fi
# A port something listens on: the broker or the proxy would fail to start
# after the folder was set up.
check_port() {
  if (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; then
    refuse "port $1 on 127.0.0.1 ($2) is in use; end what listens there or choose another port"
  fi
}
check_port "$(setting BrokerPort)" "BrokerPort in $settings_file"
check_port "$(setting BrokerSecurePort)" "BrokerSecurePort in $settings_file"
check_port "$admin_port" "the broker's admin page, KV_BROKER_ADMIN_PORT"
case "${KV_DEMO_PROXY:-}" in
  http) check_port "${KV_DEMO_PROXY_PORT:-8888}" "the proxy, KV_DEMO_PROXY_PORT" ;;
  socks) check_port "${KV_DEMO_PROXY_PORT:-1080}" "the proxy, KV_DEMO_PROXY_PORT" ;;
esac

if [ "${KV_DEMO_PREBUILT:-0}" != 1 ]; then
  kv_install_packages
  kv_build
fi

mkdir -p "$www" "$run_dir/doc" "$run_dir/runtime"
if [ ! -e /dev/fd/9 ]; then
  lock_run_dir || refuse "another demo took $run_dir just now"
fi
cp -R examples/web/. "$www/"
# Modules are loaded from the web root, under their listed names.
cp "$KV_BUILD_DIR"/modules/Kv*.dll "$KV_BUILD_DIR"/modules/*.htx "$www/"
if [ ! -f "$www/kav.ini" ]; then
  sed "s|^AppPath=.*|AppPath=$www|" examples/kav.ini > "$www/kav.ini"
fi
rm -f "$run_dir/doc/port.js" "$run_dir/broker.ready"

settings_file="$www/kav.ini"
"$KV_BUILD_DIR/tools/broker/kvbroker" --plain-port "$(setting BrokerPort)" \
  --secure-port "$(setting BrokerSecurePort)" --admin-port "$admin_port" \
  --record "$run_dir/broker-requests.txt" --ready-file "$run_dir/broker.ready" \
  --messages tools/broker/demo-messages.txt --quiet &
broker=$!
trap 'kill -TERM "$broker" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -f "$run_dir/broker.ready" ] || ! kill -0 "$broker" 2>/dev/null && break
  sleep 0.1
done
if [ ! -f "$run_dir/broker.ready" ]; then
  echo "the reference broker did not start (are ports $(setting BrokerPort)/$(setting BrokerSecurePort) free?)" >&2
  exit 1
fi

proxy=""
case "${KV_DEMO_PROXY:-}" in
  "") ;;
  http | socks)
    proxy_dir="$run_dir/proxy"
    mkdir -p "$proxy_dir"
    auth="${KV_DEMO_PROXY_AUTH:-}"
    credentials="${auth:+$auth@}"
    if [ "$KV_DEMO_PROXY" = http ]; then
      proxy_port="${KV_DEMO_PROXY_PORT:-8888}"
      {
        printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\n' "$proxy_port"
        printf 'LogFile "%s"\nViaProxyName "kvdemo-proxy"\n' "$proxy_dir/tinyproxy.log"
        if [ -n "$auth" ]; then printf 'BasicAuth %s %s\n' "${auth%%:*}" "${auth#*:}"; fi
      } > "$proxy_dir/tinyproxy.conf"
      tinyproxy -d -c "$proxy_dir/tinyproxy.conf" > "$proxy_dir/output.txt" 2>&1 &
      proxy=$!
      export http_proxy="http://${credentials}127.0.0.1:$proxy_port" https_proxy="http://${credentials}127.0.0.1:$proxy_port"
      unset all_proxy ALL_PROXY HTTP_PROXY HTTPS_PROXY
    else
      proxy_port="${KV_DEMO_PROXY_PORT:-1080}"
      socks_auth=()
      if [ -n "$auth" ]; then socks_auth=(-u "${auth%%:*}" -P "${auth#*:}"); fi
      microsocks -i 127.0.0.1 -p "$proxy_port" "${socks_auth[@]}" > "$proxy_dir/output.txt" 2>&1 &
      proxy=$!
      export all_proxy="socks5://${credentials}127.0.0.1:$proxy_port"
      unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
    fi
    unset no_proxy NO_PROXY
    trap 'kill -TERM "$broker" "$proxy" 2>/dev/null || true' EXIT
    for _ in $(seq 1 100); do
      (exec 3<> "/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
      kill -0 "$proxy" 2>/dev/null || break
      sleep 0.1
    done
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then
      echo "the $KV_DEMO_PROXY proxy did not start on port $proxy_port; see $proxy_dir/output.txt" >&2
      exit 1
    fi
    ;;
  *)
    echo "KV_DEMO_PROXY must be http or socks" >&2
    exit 2
    ;;
esac

export KV_RUNTIME_DIR="$run_dir/runtime"
cd "$www"
# The boot launcher runs the agent, as on a device: an update the broker sends
# (QuitWithInst) ends the agent, the launcher carries it out and starts the
# agent again.
"$KV_BUILD_DIR/tools/kavboot/kavboot.exe" --agent "$KV_BUILD_DIR/src/app/KvServer" "$@" &
agent=$!
trap 'kill -TERM "$agent" 2>/dev/null || true' INT TERM

for _ in $(seq 1 300); do
  if grep -qE 'kvPort = [0-9]+' "$run_dir/doc/port.js" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$agent" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
port=$(sed -nE 's/.*kvPort = ([0-9]+).*/\1/p' "$run_dir/doc/port.js" 2>/dev/null || true)
if [ -n "$port" ]; then
  echo "KvServer is running in $www"
  echo "Open http://localhost:$port/index.html"
  echo "Broker: $(cat "$run_dir/broker.ready")"
  echo "Polls and reports: http://127.0.0.1:$admin_port/admin/state"
  if [ -n "$proxy" ]; then
    echo "Proxy: $KV_DEMO_PROXY on 127.0.0.1:$proxy_port (log in $proxy_dir)"
  fi
  echo "Log: $www/KvDebug.log   (Ctrl-C ends the agent)"
else
  echo "KvServer did not publish a port; see $www/KvDebug.log" >&2
fi
# A trapped signal interrupts wait: wait again until the agent has shut down
# (it logs the device out with the broker, which the EXIT trap then ends).
while kill -0 "$agent" 2>/dev/null; do
  wait "$agent" || true
done
# The launcher starts a crashed agent again and gives up past its limit (its
# lines above say why): then the demo ends with its status, never silently.
status=0
wait "$agent" || status=$?
if [ "$status" -ne 0 ]; then
  signal=""
  if [ "$status" -gt 128 ]; then signal=" (signal $((status - 128)), SIG$(kill -l "$status"))"; fi
  echo "run.sh: the boot launcher ended with status $status$signal; see $www/KvCrash.log and $www/KvDebug.log" >&2
  exit "$status"
fi
