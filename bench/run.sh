#!/usr/bin/env bash
# The web server benchmark: the agent (a real KvServer process) against nginx
# on loopback, serving the same files, one request per connection.
#
#   bench/run.sh
#
# Builds in release mode into build-release/ (or $KV_BENCH_BUILD_DIR), starts
# nginx (Debian's nginx-light, 2 workers, sendfile, its own configuration in a
# temporary folder, foreground, on a free port) and the agent (LogLevel 0,
# then 3; no broker: the login on port 1 fails at once, and the module call
# goes to KvStatusmodule.dll, a name the router runs in every state, built from
# bench/KvBenchModule.cc to answer a fixed short text). Then it measures with
# bench/kvload.cc:
#   - a 1 KiB and a 16 MiB file at 1, 8 and 32 concurrent clients, nginx and
#     the agent, with ratios agent/nginx (rate, and p99 latency);
#   - a module call at 1, 8 and 32 clients, against the agent's 1 KiB rate;
#   - the agent at LogLevel 3 against LogLevel 0 (1 KiB);
#   - the agent's idle RSS, and its RSS while 1,000 silent connections are
#     held, with 8 other clients served meanwhile.
# Each run lasts KV_BENCH_SECONDS (default 3) after a 0.5 s warm-up; the
# whole benchmark takes about two minutes. The machine's load average is
# printed before and after: figures taken under load are not comparable.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. ./scripts/setup.sh

kv_install_packages
seconds="${KV_BENCH_SECONDS:-3}"
build="${KV_BENCH_BUILD_DIR:-$root/build-release}"
echo "building (release) in $build"
# Without -Werror: GCC 12 gives false -Wrestrict warnings at -O3 that the
# -O2 build of test.sh does not see.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_WERROR=OFF > /dev/null
cmake --build "$build" -j2 --target KvServer kvload KvBenchModule > /dev/null

tmp=$(mktemp -d /tmp/kvbench.XXXXXX)
# nginx's workers run as another user: the folder must be readable to them.
chmod 755 "$tmp"
agent_pid=""
nginx_pid=""
hold_pid=""
cleanup() {
  for pid in $hold_pid $agent_pid $nginx_pid; do
    kill -TERM "$pid" 2> /dev/null || true
  done
  for pid in $hold_pid $agent_pid $nginx_pid; do
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

load="$build/bench/kvload"
agent_dir="$tmp/agent"
www="$agent_dir/www"
mkdir -p "$www" "$agent_dir/doc" "$agent_dir/runtime"
cp -R examples/web/. "$www/"
cp "$build/bench/modules/KvStatusmodule.dll" "$www/"
head -c 1024 /dev/urandom > "$www/small.bin"
head -c 16777216 /dev/urandom > "$www/large.bin"
chmod -R a+rX "$tmp"
small_bytes=1024
large_bytes=16777216

wait_port() { # host port: until it takes connections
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
    root $www;
  }
}
EOF
nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
nginx_pid=$!
wait_port "$nginx_port" || { echo "nginx did not start:" >&2; cat "$ngx/error.log" >&2; exit 1; }

# --- the agent -------------------------------------------------------------
agent_port=""
start_agent() { # log level
  cat > "$www/kav.ini" << EOF
[Kavlane]
AppPath=$www
LogLevel=$1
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
DeviceUID=127.0.0.1-bench-0
DeviceSID=bench-device
EOF
  rm -f "$agent_dir/doc/port.js"
  (cd "$www" && KV_RUNTIME_DIR="$agent_dir/runtime" exec "$build/src/app/KvServer" -kbx > "$agent_dir/output.txt" 2>&1) &
  agent_pid=$!
  agent_port=""
  for _ in $(seq 1 200); do
    agent_port=$(sed -nE 's/.*kvPort = ([0-9]+).*/\1/p' "$agent_dir/doc/port.js" 2> /dev/null || true)
    [ -n "$agent_port" ] && [ "$agent_port" != 0 ] && break
    sleep 0.05
  done
  wait_port "$agent_port" || { echo "the agent did not start:" >&2; cat "$agent_dir/output.txt" >&2; exit 1; }
  sleep 0.5 # start-up's last steps (login, heartbeat) settle
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=""
}
rss_kib() { sed -nE 's/^VmRSS:[[:space:]]+([0-9]+).*/\1/p' "/proc/$1/status"; }
threads_of() { sed -nE 's/^Threads:[[:space:]]+([0-9]+).*/\1/p' "/proc/$1/status"; }

# run <port> <path> <clients> <expected bytes> [seconds]: kvload's line
run() {
  "$load" --port "$1" --path "$2" --clients "$3" --expect "$4" --seconds "${5:-$seconds}" --warmup 0.5
}
field() { sed -nE "s/.*(^| )$2=([^ ]+).*/\2/p" <<< "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
check() { # errors in a run's line are reported, never hidden
  local errors short
  errors=$(field "$1" errors)
  short=$(field "$1" short)
  if [ "$errors" != 0 ] || [ "$short" != 0 ]; then echo "   ! $2: $errors errors, $short short answers"; fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_agent 0
idle_rss=$(rss_kib "$agent_pid")

declare -A result
printf '\n%-20s %12s %9s %12s %9s %8s %8s\n' "files" "nginx req/s" "p99 ms" "agent req/s" "p99 ms" "rate" "p99"
for file in small large; do
  bytes=$small_bytes
  [ "$file" = large ] && bytes=$large_bytes
  for clients in 1 8 32; do
    n=$(run "$nginx_port" "/$file.bin" "$clients" "$bytes")
    a=$(run "$agent_port" "/$file.bin" "$clients" "$bytes")
    result[nginx_${file}_$clients]=$n
    result[agent_${file}_$clients]=$a
    label="1 KiB"
    [ "$file" = large ] && label="16 MiB"
    printf '%-20s %12s %9s %12s %9s %8s %8s\n' "$label, $clients clients" "$(field "$n" rps)" \
      "$(ms "$(field "$n" p99_us)")" "$(field "$a" rps)" "$(ms "$(field "$a" p99_us)")" \
      "$(ratio "$(field "$a" rps)" "$(field "$n" rps)")" "$(ratio "$(field "$a" p99_us)" "$(field "$n" p99_us)")"
    check "$n" "nginx $label $clients"
    check "$a" "agent $label $clients"
  done
done
printf '%-20s %12s %9s %12s %9s %8s\n' "" "nginx MiB/s" "" "agent MiB/s" "" "rate"
for clients in 1 8 32; do
  n=${result[nginx_large_$clients]}
  a=${result[agent_large_$clients]}
  printf '%-20s %12s %9s %12s %9s %8s\n' "16 MiB, $clients clients" "$(field "$n" mbps)" "" "$(field "$a" mbps)" "" \
    "$(ratio "$(field "$a" mbps)" "$(field "$n" mbps)")"
done

printf '\n%-20s %12s %9s %20s\n' "module call" "agent req/s" "p99 ms" "rate / 1 KiB file"
for clients in 1 8 32; do
  m=$(run "$agent_port" "/KvStatusmodule.dll?operation=bench" "$clients" 3)
  result[module_$clients]=$m
  printf '%-20s %12s %9s %20s\n' "$clients clients" "$(field "$m" rps)" "$(ms "$(field "$m" p99_us)")" \
    "$(ratio "$(field "$m" rps)" "$(field "${result[agent_small_$clients]}" rps)")"
  check "$m" "module call $clients"
done

# 1,000 silent connections: each holds a client thread of the agent's; other
# clients must still be served at once.
echo
"$load" --port "$agent_port" --hold 1000 --seconds 25 > "$tmp/hold.txt" &
hold_pid=$!
threads_before=$(threads_of "$agent_pid")
for _ in $(seq 1 400); do
  grep -q held= "$tmp/hold.txt" 2> /dev/null && [ "$(threads_of "$agent_pid")" -ge $((threads_before + 1000)) ] && break
  kill -0 "$hold_pid" 2> /dev/null || break
  sleep 0.05
done
held_threads=$(threads_of "$agent_pid")
held_rss=$(rss_kib "$agent_pid")
first=$(run "$agent_port" /small.bin 1 "$small_bytes" 1)
during=$(run "$agent_port" /small.bin 8 "$small_bytes" 2)
held_rss_after=$(rss_kib "$agent_pid")
[ "$held_rss_after" -gt "$held_rss" ] && held_rss=$held_rss_after
kill -TERM "$hold_pid" 2> /dev/null || true
wait "$hold_pid" || true
hold_pid=""
printf '%-44s %s\n' "idle RSS" "$(awk -v k="$idle_rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
printf '%-44s %s\n' "RSS, 1,000 silent connections held" \
  "$(awk -v k="$held_rss" 'BEGIN { printf "%.1f MiB", k / 1024 }') ($held_threads threads)"
printf '%-44s %s req/s, p99 %s ms\n' "  meanwhile 1 client" "$(field "$first" rps)" "$(ms "$(field "$first" p99_us)")"
printf '%-44s %s req/s, p99 %s ms\n' "  meanwhile 8 clients" "$(field "$during" rps)" "$(ms "$(field "$during" p99_us)")"
check "$first" "1 client beside the silent connections"
check "$during" "8 clients beside the silent connections"
sleep 1
printf '%-44s %s\n' "RSS after the load" "$(awk -v k="$(rss_kib "$agent_pid")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
stop_agent

start_agent 3
printf '\n%-20s %12s %9s %20s\n' "LogLevel 3" "agent req/s" "p99 ms" "rate / LogLevel 0"
for clients in 1 8 32; do
  l=$(run "$agent_port" /small.bin "$clients" "$small_bytes")
  result[level3_$clients]=$l
  printf '%-20s %12s %9s %20s\n' "1 KiB, $clients clients" "$(field "$l" rps)" "$(ms "$(field "$l" p99_us)")" \
    "$(ratio "$(field "$l" rps)" "$(field "${result[agent_small_$clients]}" rps)")"
  check "$l" "LogLevel 3 $clients"
done
stop_agent
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The goals, as ratios of this run.
goal() { # text, met (1/0)
  if [ "$2" = 1 ]; then echo "  met      $1"; else echo "  NOT MET  $1"; fi
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'; }
rate() { field "${result[$1]}" "${2:-rps}"; }
echo "goals:"
for clients in 8 32; do
  goal "1 KiB at $clients clients: rate >= 0.8 x nginx" \
    "$(at_least "$(ratio "$(rate agent_small_$clients)" "$(rate nginx_small_$clients)")" 0.8)"
  goal "1 KiB at $clients clients: p99 <= 1.5 x nginx" \
    "$(at_least 1.5 "$(ratio "$(rate agent_small_$clients p99_us)" "$(rate nginx_small_$clients p99_us)")")"
done
for clients in 1 8 32; do
  goal "16 MiB at $clients clients: throughput >= 1.0 x nginx" \
    "$(at_least "$(ratio "$(rate agent_large_$clients mbps)" "$(rate nginx_large_$clients mbps)")" 1.0)"
done
for clients in 8 32; do
  goal "module call at $clients clients >= 0.7 x the 1 KiB rate" \
    "$(at_least "$(ratio "$(rate module_$clients)" "$(rate agent_small_$clients)")" 0.7)"
  goal "LogLevel 3 at $clients clients >= 0.5 x LogLevel 0" \
    "$(at_least "$(ratio "$(rate level3_$clients)" "$(rate agent_small_$clients)")" 0.5)"
done
goal "idle RSS <= 8 MiB" "$(at_least 8192 "$idle_rss")"
goal "RSS with 1,000 silent connections <= 32 MiB" "$(at_least 32768 "$held_rss")"
goal "clients beside the silent connections served at once (p99 <= 10 ms, no errors)" \
  "$(awk -v p="$(field "$during" p99_us)" -v e="$(field "$during" errors)" 'BEGIN { print (p <= 10000 && e == 0) ? 1 : 0 }')"
