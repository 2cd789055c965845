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
stage() { # name, tests per core, cmake options...
  local name=$1 dir=build/$1 percore=$2; shift 2
  timed "$name configure" cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  timed "$name build" cmake --build "$dir" -j "$jobs"
  # Most tests wait on a program, a peer or a clock more than they compute, so
  # several at a time per core keep the cores busy; a test that computes
  # takes more of those places (PROCESSORS, CMakeLists.txt).
  timed "$name tests" ctest --test-dir "$dir" -j "$((percore * jobs))" --output-on-failure --timeout 600
}

# Optimised as the benchmarks and the program are, without debug information:
# the sanitizer stages keep theirs for their reports.
timed "stage release" stage release 4 -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DZIDIR3_BENCH=ON -DZIDIR3_WERROR=ON
# Leaks inside the X client library and the software GL stack are theirs
# (tools/ci/lsan.supp); every other leak fails the stage. Under the sanitizer
# the tests compute about as much as they wait: two per core (at four, a link
# flood's first web answer took 11 s where 10 are allowed).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tools/ci/lsan.supp \
  timed "stage asan" stage asan 2 -DCMAKE_BUILD_TYPE=Debug -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON
# Further stages (thread sanitizer, fuzzing, end-to-end) each keep a script here.
for s in tools/ci/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  timed "stage $(basename "$s" .sh)" bash "$s"
done
