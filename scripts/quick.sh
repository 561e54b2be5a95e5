#!/usr/bin/env bash
# The developer's quick loop: builds one test folder's programs incrementally
# and runs them, in the plain build or one sanitizer build, without the whole
# ./test.sh.
#
#   scripts/quick.sh <folder> [plain|asan|tsan] [gtest filter]
#   scripts/quick.sh heartbeat                      # tests/heartbeat in build/
#   scripts/quick.sh datafile asan 'KvDataFile*'    # under AddressSanitizer
#
# <folder> is a folder of tests/ (platform, log, device, datafile, sdk,
# server, modules, net, broker, tray, heartbeat, e2e, package). The build
# folders are those of ./test.sh (build/, build-asan/, build-tsan/), set up
# on first use with the same options; the sanitizers' options are test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [ $# -lt 1 ] || [ ! -d "tests/$1" ]; then
  echo "usage: scripts/quick.sh <folder of tests/> [plain|asan|tsan] [gtest filter]" >&2
  exit 2
fi
folder=$1
variant=${2:-plain}
filter=${3:-*}

case "$variant" in
  plain)
    dir="${KV_BUILD_DIR:-$root/build}"
    options=(-DKV_WERROR=ON)
    ;;
  asan)
    dir="${KV_ASAN_BUILD_DIR:-$root/build-asan}"
    options=(-DKV_WERROR=ON -DKV_SANITIZE_ADDRESS=ON -DKV_BUILD_BENCH=OFF)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
    export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    dir="${KV_TSAN_BUILD_DIR:-$root/build-tsan}"
    options=(-DKV_WERROR=ON -DKV_SANITIZE_THREAD=ON -DKV_BUILD_BENCH=OFF)
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/scripts/sanitizers/tsan.supp"
    ;;
  *)
    echo "variant must be plain, asan or tsan: $variant" >&2
    exit 2
    ;;
esac

if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${options[@]}"
fi
cmake --build "$dir" -j "$(nproc)" --target "kv_tests_$folder"

status=0
shopt -s nullglob
for listed in "$dir/tests/$folder"/*.program; do
  program=$(head -n 1 "$listed")
  echo "== $program --gtest_filter=$filter"
  # The folder CTest runs the program in.
  (cd "$(dirname "$listed")" && "$program" --gtest_filter="$filter") || status=1
done
exit $status
