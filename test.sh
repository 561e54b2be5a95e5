#!/usr/bin/env bash
# Installs what is missing (Debian packages, when run as root), builds KvServer
# and runs every test through CTest, cross-builds for 32-bit Windows and runs
# that build's tests under Wine, then runs every test again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the concurrency and
# whole-process tests again in a ThreadSanitizer build. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup.sh

# Each stage says when it starts, so a slow stage shows in the output.
stage() { echo "== test.sh: $1 at $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2; }

stage "packages"
kv_install_packages

# Includes go down the order of the subsystems that the README states, and
# every C++ file is formatted as .clang-format says.
stage "include order and format"
python3 scripts/check_includes.py
find src tests tools examples bench fuzz \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

stage "plain build"
kv_build
stage "plain tests"
# The tests labelled "wine" drive the Windows build: they run after it.
ctest --test-dir "$KV_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 -LE wine

# The 32-bit Windows build (mingw-w64) and its tests under Wine, in a prefix
# of this run's own that is made here (null graphics driver, a warm
# persistent wineserver: scripts/wine-env.sh) and removed afterwards: the
# Windows build's own tests (label "windows"), then the plain build's tests
# that run the Windows agent under Wine as a whole process (label "wine").
stage "Windows build"
win_dir="${KV_WIN_BUILD_DIR:-$PWD/build-win}"
KV_WIN_BUILD_DIR="$win_dir" scripts/build-windows.sh
stage "Windows tests"
win_home=$(mktemp -d)
export KV_WINEPREFIX="$win_home/wine"
remove_wine_prefix() {
  scripts/wine-env.sh down "$KV_WINEPREFIX"
  rm -rf "$win_home"
}
trap remove_wine_prefix EXIT
scripts/wine-env.sh up
# Now and then a Windows test program crashes under Wine as it ends, after
# its tests have passed: a failed test runs once more (the output keeps the
# first run's failure).
ctest --test-dir "$win_dir" --output-on-failure -j "$(nproc)" --timeout 300 --no-tests=error --repeat until-pass:2
KV_WIN_BUILD_DIR="$win_dir" ctest --test-dir "$KV_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 \
  -L wine --no-tests=error
remove_wine_prefix
trap - EXIT
unset KV_WINEPREFIX

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer:
# a memory error, a leak or undefined behaviour in the agent, a module or a
# test fails the run. Child processes (the agent, kvbroker) inherit the
# options. scripts/sanitizers/lsan.supp names the system libraries whose
# process-long caches the leak check does not count. The tests of the
# package, of pages in headless Chromium and of the GTK desktop (labels
# package, browser, desktop) test what the plain build ships and run there
# alone.
stage "AddressSanitizer build"
asan_dir="${KV_ASAN_BUILD_DIR:-$PWD/build-asan}"
cmake -S . -B "$asan_dir" -DKV_WERROR=ON -DKV_SANITIZE_ADDRESS=ON -DKV_BUILD_BENCH=OFF
cmake --build "$asan_dir" -j "$(nproc)"
stage "AddressSanitizer tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$asan_dir" --output-on-failure -j "$(nproc)" --timeout 300 -LE 'package|browser|desktop|wine'

# The tests labelled "threaded" share state between threads, and the
# whole-process tests ("e2e") run the agent, its modules, kvbroker and the
# launcher as real processes with their own threads: all of them again in a
# ThreadSanitizer build, where any data race fails the run. The labels are
# given in tests/CMakeLists.txt and beside each test program: the named
# mutex's owner-death and recursion cases (the sanitizer does not model this
# robust, recursive mutex) and the termination-signal tests stay unlabelled.
# Every process writes its reports into one folder (children inherit the
# options), so a race in an agent that a test started fails the run too.
# Only the programs of those tests and what they start are built
# (kv_threaded_tests, kv_process_tests); the package, browser and desktop
# tests stay with the plain build.
# scripts/sanitizers/tsan.supp names the desktop libraries, built without the
# sanitizer, whose own threads it cannot follow.
stage "ThreadSanitizer build"
tsan_dir="${KV_TSAN_BUILD_DIR:-$PWD/build-tsan}"
cmake -S . -B "$tsan_dir" -DKV_WERROR=ON -DKV_SANITIZE_THREAD=ON -DKV_BUILD_BENCH=OFF
cmake --build "$tsan_dir" -j "$(nproc)" --target kv_threaded_tests kv_process_tests
stage "ThreadSanitizer tests"
tsan_reports="$tsan_dir/tsan-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
tsan_status=0
TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$tsan_reports/report suppressions=$PWD/scripts/sanitizers/tsan.supp" \
  ctest --test-dir "$tsan_dir" --output-on-failure -j "$(nproc)" --timeout 600 -L 'threaded|e2e' -LE 'package|browser|desktop' --no-tests=error ||
  tsan_status=1
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report* >&2
  echo "ThreadSanitizer reported the above" >&2
  tsan_status=1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"

# Every fuzz target for a bounded time (10 s) with libFuzzer (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, into build-fuzz/), from its seed corpus:
# a crash, a leak, undefined behaviour or a time-out fails the run and leaves
# its input in build-fuzz/findings/. fuzz/run.sh without KV_FUZZ_SECONDS is
# the long run of a million executions per target. One target per core at a
# time.
stage "fuzz build and runs"
KV_FUZZ_SECONDS="${KV_FUZZ_SECONDS:-10}" KV_FUZZ_JOBS="$(nproc)" KV_FUZZ_PARALLEL="$(nproc)" fuzz/run.sh
stage "done"
