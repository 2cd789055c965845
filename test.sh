#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: with the real
# memory manager, and under AddressSanitizer + UndefinedBehaviorSanitizer with
# the memory manager's blocks taken from malloc.
set -euo pipefail
cd "$(dirname "$0")"

pkgs=$(grep -v '^#' tools/packages.txt)
. tools/ensure-packages.sh
ensure_packages $pkgs

jobs=$(nproc)
# timed NAME COMMAND...: runs it and then prints its wall and CPU time, so that
# a slow stage shows in CI's log.
timed() {
  local TIMEFORMAT="== $1: %0lR wall, %0lU user + %0lS sys"
  shift
  time "$@"
}
stage() { # name, cmake options...
  local name=$1 dir=build/$1; shift
  timed "$name configure" cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  timed "$name build" cmake --build "$dir" -j "$jobs"
  # Most tests wait on a program, a peer or a clock more than they compute:
  # two at a time per core keep the cores busy.
  timed "$name tests" ctest --test-dir "$dir" -j "$((2 * jobs))" --output-on-failure --timeout 600
}

# Optimised as the benchmarks and the program are, without debug information:
# the sanitizer stages keep theirs for their reports.
timed "stage release" stage release -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DZIDIR3_BENCH=ON -DZIDIR3_WERROR=ON
# Leaks inside the X client library and the software GL stack are theirs
# (tools/ci/lsan.supp); every other leak fails the stage.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tools/ci/lsan.supp \
  timed "stage asan" stage asan -DCMAKE_BUILD_TYPE=Debug -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON
# Further stages (thread sanitizer, fuzzing, end-to-end) each keep a script here.
for s in tools/ci/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  timed "stage $(basename "$s" .sh)" bash "$s"
done
