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
configure() { # name, cmake options...
  local name=$1; shift
  timed "$name configure" cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
}
build() { # name
  timed "$1 build" cmake --build "build/$1" -j "$jobs"
}
tests() { # name
  # Most tests wait on a program, a peer or a clock more than they compute:
  # two at a time per core keep the cores busy, about half of the time.
  timed "$1 tests" ctest --test-dir "build/$1" -j "$((2 * jobs))" --output-on-failure --timeout 600
}
# The next stage's build takes the CPU time the tests leave: it runs beside
# them at the idle priority, which yields to every test the moment it wants a
# core, so the tests run as they would alone. ahead NAME COMMAND... starts it;
# ahead_wait NAME waits for it and shows how long it took (what it built is
# built again in the foreground only where it failed, so its errors show).
declare -A ahead_pids
ahead() {
  local name=$1; shift
  mkdir -p build
  (
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
    TIMEFORMAT="== $name, built ahead: %0lR wall, %0lU user + %0lS sys"
    time "$@"
  ) >"build/$name.ahead.log" 2>&1 &
  ahead_pids[$name]=$!
}
ahead_wait() {
  if ! wait "${ahead_pids[$1]}"; then echo "== $1: built ahead with errors, again here"; fi
  grep '^== ' "build/$1.ahead.log" || true
}
prebuild() { # the further stages' builds, one after another
  local s
  for s in tools/ci/*.sh; do
    [ -e "$s" ] || continue
    bash "$s" --build || return 1
  done
}

# Optimised as the benchmarks and the program are, without debug information:
# the sanitizer stages keep theirs for their reports.
configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DZIDIR3_BENCH=ON -DZIDIR3_WERROR=ON
build release
configure asan -DCMAKE_BUILD_TYPE=Debug -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON
ahead asan cmake --build build/asan -j "$jobs"
timed "stage release" tests release
ahead_wait asan
build asan
ahead further prebuild
# Leaks inside the X client library and the software GL stack are theirs
# (tools/ci/lsan.supp); every other leak fails the stage.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tools/ci/lsan.supp \
  timed "stage asan" tests asan
ahead_wait further
# Further stages (thread sanitizer, fuzzing, end-to-end) each keep a script here.
for s in tools/ci/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  timed "stage $(basename "$s" .sh)" bash "$s"
done
