#!/usr/bin/env bash
# The long fuzz run: builds every libFuzzer target with clang
# (-fsanitize=fuzzer,address,undefined, the core instrumented too) into
# build-fuzz/ and runs the targets (one after another, or KV_FUZZ_PARALLEL at
# a time), each for at least the given number of executions (default
# 1000000) from a copy of its corpus, printing per target the executions per
# second and how it ended.
#
#   fuzz/run.sh [executions per target] [target...]
#   KV_FUZZ_SECONDS=15 fuzz/run.sh        # each target for 15 s instead
#
# KV_FUZZ_JOBS sets the build's parallel jobs (default 2), KV_FUZZ_PARALLEL
# how many targets run at once (default 1). Crash, leak and
# time-out inputs are left in build-fuzz/findings/<target>/; the work files
# of the targets go to a temporary folder (on /dev/shm when there is one,
# since the record files are synced on every write).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-1000000}"
shift || true
limit="-runs=$runs"
if [ -n "${KV_FUZZ_SECONDS:-}" ]; then
  limit="-max_total_time=$KV_FUZZ_SECONDS"
fi
build="$root/build-fuzz"
jobs="${KV_FUZZ_JOBS:-2}"

# Target name and its corpus folder, as fuzz/CMakeLists.txt pairs them.
targets=(RequestParser:request BrokerAnswer:broker_answer ProfileFile:profile Query:query
  DeviceMessage:device_message BootSequence:boot_sequence RecordFile:record_file ProxyReply:proxy_reply
  PeerText:peer_text Template:template Router:router ProxySetting:proxy_setting AllowList:allow_list
  RequestHeaders:request_headers)
if [ $# -gt 0 ]; then
  chosen=()
  for want in "$@"; do
    for pair in "${targets[@]}"; do
      [ "${pair%%:*}" = "$want" ] && chosen+=("$pair")
    done
  done
  targets=("${chosen[@]}")
fi

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O1 with line tables: reports keep file and line, the build takes about
# half the time of -O2 -g.
optimised="-O1 -gline-tables-only -DNDEBUG"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_FUZZ=ON \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimised" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimised" >/dev/null
names=()
for pair in "${targets[@]}"; do names+=("fuzz_${pair%%:*}"); done
cmake --build "$build" -j "$jobs" --target "${names[@]}"

base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work="$(mktemp -d "$base/kvfuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
export TMPDIR="$work" KV_RUNTIME_DIR="$work/runtime"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# KV_FUZZ_PARALLEL targets run at a time (default 1), each on its own core;
# the table keeps the targets' order.
parallel="${KV_FUZZ_PARALLEL:-1}"

# Runs one target; its table line goes to $work/result-<name>, its status
# to $work/status-<name>.
run_target() {
  local pair=$1
  local name="${pair%%:*}"
  local corpus="$work/corpus-$name"
  local findings="$build/findings/$name"
  mkdir -p "$findings"
  cp -R "$root/fuzz/corpus/${pair#*:}" "$corpus"
  local log="$build/findings/$name.log"
  local start
  start=$(date +%s)
  local result=clean
  local failed=0
  if ! (cd "$findings" && "$build/fuzz/fuzz_$name" "$limit" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus") >"$log" 2>&1; then
    result="FAILED (see $log)"
    failed=1
    tail -n 40 "$log" >&2
  fi
  local seconds=$(($(date +%s) - start))
  local executions speed
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-16s %12s %10s %8s  %s\n' "$name" "${executions:-?}" "${speed:-?}" "$seconds" "$result" \
    >"$work/result-$name"
  echo "$failed" >"$work/status-$name"
}

for pair in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run_target "$pair" &
done
wait

status=0
printf '%-16s %12s %10s %8s  %s\n' target executions exec/s seconds result
for pair in "${targets[@]}"; do
  name="${pair%%:*}"
  cat "$work/result-$name" 2>/dev/null || echo "$name: no result"
  [ "$(cat "$work/status-$name" 2>/dev/null)" = 0 ] || status=1
done
exit $status
