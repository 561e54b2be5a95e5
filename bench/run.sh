#!/usr/bin/env bash
# The web server benchmark: the agent (a real KvServer process) against nginx
# on loopback, serving the same files, one request per connection.
#
#   bench/run.sh
#
# Builds in release mode into build-release/ (or $KV_BENCH_BUILD_DIR) and
# starts, each in a temporary folder of its own:
#   - nginx (Debian's nginx-light): 2 workers, sendfile, its own
#     configuration, foreground, on a free loopback port;
#   - the agent twice, at LogLevel 0 and at LogLevel 3. No broker: the login
#     on port 1 fails at once and the device stays offline, so the module call
#     goes to KvStatusmodule.dll, a name the router runs in every state, built
#     from bench/KvBenchModule.cc to answer a fixed short text.
# Then it measures with bench/kvload.cc (one request per connection, reading
# until the server closes):
#   - a 1 KiB and a 16 MiB file at 1, 8 and 32 concurrent clients, nginx and
#     the agent, with the ratios agent / nginx of the rate and of p99 latency;
#   - a module call at 1, 8 and 32 clients, against the agent's 1 KiB rate;
#   - the agent at LogLevel 3 against LogLevel 0 (1 KiB);
#   - the agent's idle RSS, and its RSS while 1,000 silent connections are
#     held, with other clients served meanwhile.
# Every comparison alternates its two sides in KV_BENCH_ROUNDS rounds (default
# 3) of KV_BENCH_SECONDS each (default 1, after a 0.3 s warm-up) and reports
# the round with the median rate, so that a passing disturbance of the shared
# machine touches both sides alike. The whole run takes about two minutes.
# The load average is printed before and after: compare figures of quiet runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. ./scripts/setup.sh

kv_install_packages
seconds="${KV_BENCH_SECONDS:-1}"
rounds="${KV_BENCH_ROUNDS:-3}"
build="${KV_BENCH_BUILD_DIR:-$root/build-release}"
echo "building (release) in $build"
# Without -Werror: a warning of another compiler's optimiser should not stop
# a measurement (test.sh's builds hold the tree to -Werror).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_WERROR=OFF > /dev/null
cmake --build "$build" -j2 --target KvServer kvload KvBenchModule > /dev/null

tmp=$(mktemp -d /tmp/kvbench.XXXXXX)
# nginx's workers run as another user: the folder must be readable to them.
chmod 755 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

load="$build/bench/kvload"
web="$tmp/web"
mkdir -p "$web"
cp -R examples/web/. "$web/"
cp "$build/bench/modules/KvStatusmodule.dll" "$web/"
head -c 1024 /dev/urandom > "$web/small.bin"
head -c 16777216 /dev/urandom > "$web/large.bin"
small_bytes=1024
large_bytes=16777216

wait_port() { # port: until it takes connections
  for _ in $(seq 1 200); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  return 1
}

# --- nginx ---------------------------------------------------------------
nginx_port=$("$load" --free-port)
ngx="$tmp/nginx"
mkdir -p "$ngx"
cat > "$ngx/nginx.conf" << EOF
daemon off;
master_process on;
worker_processes 2;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $web;
  }
}
EOF
chmod -R a+rX "$tmp"
nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
pids+=($!)
wait_port "$nginx_port" || { echo "nginx did not start:" >&2; cat "$ngx/error.log" >&2; exit 1; }

# --- the agents ------------------------------------------------------------
# start_agent <name> <log level>: a KvServer process in $tmp/<name>/www
# (kav.ini, the log; the web root is $web), port file in $tmp/<name>/doc;
# sets agent_pid and agent_port.
start_agent() {
  local dir="$tmp/$1"
  mkdir -p "$dir/www" "$dir/doc" "$dir/runtime"
  cp -R examples/web/vclient "$dir/www/"
  cat > "$dir/www/kav.ini" << EOF
[Kavlane]
AppPath=$web
LogLevel=$2
LogLimit=0
LogReset=1
AppPort=0
AppIP=0
AllowHosts=127.0.0.1
AllowFiles=*.bin;*.html;*.js;*.css
DefaultPage=http://localhost:0/index.html
Modules=KvStatusmodule.dll;
BrokerIP=127.0.0.1
BrokerPort=1
BrokerSecurePort=1
HeartbeatSleep=3600000
DeviceUID=127.0.0.1-bench-$2
DeviceSID=bench-device-$2
EOF
  (cd "$dir/www" && KV_RUNTIME_DIR="$dir/runtime" exec "$build/src/app/KvServer" -kbx > "$dir/output.txt" 2>&1) &
  agent_pid=$!
  pids+=("$agent_pid")
  agent_port=""
  for _ in $(seq 1 200); do
    agent_port=$(sed -nE 's/.*kvPort = ([0-9]+).*/\1/p' "$dir/doc/port.js" 2> /dev/null || true)
    [ -n "$agent_port" ] && [ "$agent_port" != 0 ] && break
    sleep 0.05
  done
  wait_port "$agent_port" || { echo "the agent did not start:" >&2; cat "$dir/output.txt" >&2; exit 1; }
}
rss_kib() { sed -nE 's/^VmRSS:[[:space:]]+([0-9]+).*/\1/p' "/proc/$1/status"; }
threads_of() { sed -nE 's/^Threads:[[:space:]]+([0-9]+).*/\1/p' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_agent agent0 0
pid0=$agent_pid
port0=$agent_port
start_agent agent3 3
port3=$agent_port
sleep 1 # start-up's last steps (login, heartbeat) settle before the idle RSS
idle_rss=$(rss_kib "$pid0")

# run <port> <path> <clients> <expected bytes> [seconds]: kvload's line
run() {
  "$load" --port "$1" --path "$2" --clients "$3" --expect "$4" --seconds "${5:-$seconds}" --warmup 0.3
}
field() { sed -nE "s/.*(^| )$2=([^ ]+).*/\2/p" <<< "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
# The line of the median rate among the lines given.
median() { printf '%s\n' "$@" | sort -t= -k3 -n | sed -n "$((($# + 1) / 2))p"; }
check() { # errors in a line are reported, never hidden
  local errors short
  errors=$(field "$1" errors)
  short=$(field "$1" short)
  if [ "$errors" != 0 ] || [ "$short" != 0 ]; then echo "   ! $2: $errors errors, $short short answers"; fi
}
# compare <key> <port> <path> <expect> <key> <port> <path> <expect> <clients>:
# alternates the two sides; keeps each side's median line in result[].
declare -A result
compare() {
  local first=() second=() i
  for ((i = 0; i < rounds; i++)); do
    first+=("$(run "$2" "$3" "$9" "$4")")
    second+=("$(run "$6" "$7" "$9" "$8")")
  done
  result[$1]=$(median "${first[@]}")
  result[$5]=$(median "${second[@]}")
  for i in "${first[@]}"; do check "$i" "$1"; done
  for i in "${second[@]}"; do check "$i" "$5"; done
}
rate() { field "${result[$1]}" "${2:-rps}"; }

printf '\n%-20s %12s %9s %12s %9s %8s %8s\n' "files" "nginx req/s" "p99 ms" "agent req/s" "p99 ms" "rate" "p99"
for file in small large; do
  bytes=$small_bytes
  label="1 KiB"
  if [ "$file" = large ]; then
    bytes=$large_bytes
    label="16 MiB"
  fi
  for clients in 1 8 32; do
    compare "nginx_${file}_$clients" "$nginx_port" "/$file.bin" "$bytes" \
      "agent_${file}_$clients" "$port0" "/$file.bin" "$bytes" "$clients"
    n=nginx_${file}_$clients
    a=agent_${file}_$clients
    printf '%-20s %12s %9s %12s %9s %8s %8s\n' "$label, $clients clients" "$(rate "$n")" "$(ms "$(rate "$n" p99_us)")" \
      "$(rate "$a")" "$(ms "$(rate "$a" p99_us)")" "$(ratio "$(rate "$a")" "$(rate "$n")")" \
      "$(ratio "$(rate "$a" p99_us)" "$(rate "$n" p99_us)")"
  done
done
printf '%-20s %12s %9s %12s %9s %8s\n' "" "nginx MiB/s" "" "agent MiB/s" "" "rate"
for clients in 1 8 32; do
  printf '%-20s %12s %9s %12s %9s %8s\n' "16 MiB, $clients clients" "$(rate "nginx_large_$clients" mbps)" "" \
    "$(rate "agent_large_$clients" mbps)" "" \
    "$(ratio "$(rate "agent_large_$clients" mbps)" "$(rate "nginx_large_$clients" mbps)")"
done

printf '\n%-20s %12s %9s %12s %9s %8s\n' "module call" "1 KiB req/s" "p99 ms" "module req/s" "p99 ms" "rate"
for clients in 1 8 32; do
  compare "file_$clients" "$port0" /small.bin "$small_bytes" \
    "module_$clients" "$port0" "/KvStatusmodule.dll?operation=bench" 3 "$clients"
  printf '%-20s %12s %9s %12s %9s %8s\n' "$clients clients" "$(rate "file_$clients")" \
    "$(ms "$(rate "file_$clients" p99_us)")" "$(rate "module_$clients")" "$(ms "$(rate "module_$clients" p99_us)")" \
    "$(ratio "$(rate "module_$clients")" "$(rate "file_$clients")")"
done

printf '\n%-20s %12s %9s %12s %9s %8s\n' "LogLevel, 1 KiB" "level 0" "p99 ms" "level 3" "p99 ms" "rate"
for clients in 1 8 32; do
  compare "level0_$clients" "$port0" /small.bin "$small_bytes" \
    "level3_$clients" "$port3" /small.bin "$small_bytes" "$clients"
  printf '%-20s %12s %9s %12s %9s %8s\n' "$clients clients" "$(rate "level0_$clients")" \
    "$(ms "$(rate "level0_$clients" p99_us)")" "$(rate "level3_$clients")" "$(ms "$(rate "level3_$clients" p99_us)")" \
    "$(ratio "$(rate "level3_$clients")" "$(rate "level0_$clients")")"
done

# 1,000 silent connections: each holds a client thread of the agent's; other
# clients must still be served at once.
echo
"$load" --port "$port0" --hold 1000 --seconds 25 > "$tmp/hold.txt" &
hold_pid=$!
pids+=("$hold_pid")
# Every silent connection has a client thread of its own once the agent runs
# 1,000 threads besides its 5 others (some may be threads that waited for work).
for _ in $(seq 1 400); do
  grep -q held= "$tmp/hold.txt" 2> /dev/null && [ "$(threads_of "$pid0")" -ge 1005 ] && break
  kill -0 "$hold_pid" 2> /dev/null || break
  sleep 0.05
done
held_threads=$(threads_of "$pid0")
held_rss=$(rss_kib "$pid0")
first=$(run "$port0" /small.bin 1 "$small_bytes" 1)
during=$(run "$port0" /small.bin 8 "$small_bytes" 2)
held_rss_after=$(rss_kib "$pid0")
[ "$held_rss_after" -gt "$held_rss" ] && held_rss=$held_rss_after
kill -TERM "$hold_pid" 2> /dev/null || true
wait "$hold_pid" || true
printf '%-44s %s\n' "idle RSS" "$(mib "$idle_rss")"
printf '%-44s %s\n' "RSS, 1,000 silent connections held" "$(mib "$held_rss") ($held_threads threads)"
printf '%-44s %s req/s, p99 %s ms\n' "  meanwhile 1 client" "$(field "$first" rps)" "$(ms "$(field "$first" p99_us)")"
printf '%-44s %s req/s, p99 %s ms\n' "  meanwhile 8 clients" "$(field "$during" rps)" "$(ms "$(field "$during" p99_us)")"
check "$first" "1 client beside the silent connections"
check "$during" "8 clients beside the silent connections"
sleep 1
printf '%-44s %s\n' "RSS after the load" "$(mib "$(rss_kib "$pid0")")"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The goals: what is measured, its value in this run, and the bound it must
# meet (">= b" at least b, "<= b" at most b). A value of "-" (nothing
# measured) never meets its goal.
goal() { # text, value, bound
  local met
  met=$(awk -v v="$2" -v op="${3%% *}" -v b="${3#* }" \
    'BEGIN { if (v == "-" || v == "") print 0; else print ((op == ">=") ? (v + 0 >= b + 0) : (v + 0 <= b + 0)) }')
  if [ "$met" = 1 ]; then
    printf '  met      %-58s %10s %s\n' "$1" "$2" "$3"
  else
    printf '  NOT MET  %-58s %10s %s\n' "$1" "$2" "$3"
  fi
}
echo "goals:"
for clients in 8 32; do
  goal "1 KiB at $clients clients: rate, x nginx" \
    "$(ratio "$(rate "agent_small_$clients")" "$(rate "nginx_small_$clients")")" ">= 0.8"
  goal "1 KiB at $clients clients: p99, x nginx" \
    "$(ratio "$(rate "agent_small_$clients" p99_us)" "$(rate "nginx_small_$clients" p99_us)")" "<= 1.5"
done
for clients in 1 8 32; do
  goal "16 MiB at $clients clients: throughput, x nginx" \
    "$(ratio "$(rate "agent_large_$clients" mbps)" "$(rate "nginx_large_$clients" mbps)")" ">= 1.0"
done
for clients in 8 32; do
  goal "module call at $clients clients, x the 1 KiB rate" \
    "$(ratio "$(rate "module_$clients")" "$(rate "file_$clients")")" ">= 0.7"
  goal "LogLevel 3 at $clients clients, x LogLevel 0" \
    "$(ratio "$(rate "level3_$clients")" "$(rate "level0_$clients")")" ">= 0.5"
done
goal "idle RSS, KiB" "$idle_rss" "<= 8192"
goal "RSS with 1,000 silent connections, KiB" "$held_rss" "<= 32768"
goal "8 clients beside the silent connections: p99, ms" "$(ms "$(field "$during" p99_us)")" "<= 10"
goal "8 clients beside the silent connections: errors" "$(field "$during" errors)" "<= 0"
