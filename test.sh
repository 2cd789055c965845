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
  # even three at a time per core leave the cores about half idle.
  timed "$1 tests" ctest --test-dir "build/$1" -j "$((3 * jobs))" --output-on-failure --timeout 600
}
# The later stages' builds take the CPU time the tests leave: they run beside
# the tests at the idle priority, which yields to every test the moment it
# wants a core, so the tests run as they would alone. ahead_wait NAME waits
# until its build is done; the stage then builds again in the foreground,
# which does nothing where all went well and shows the errors where not.
ahead() {
  chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
  local TIMEFORMAT="== asan, built ahead: %0lR wall, %0lU user + %0lS sys" s
  time cmake --build build/asan -j "$jobs" || true
  touch build/asan.built
  TIMEFORMAT="== further stages, built ahead: %0lR wall, %0lU user + %0lS sys"
  time for s in tools/ci/*.sh; do bash "$s" --build || true; done
  touch build/further.built
}
ahead_wait() { # name
  while [ ! -e "build/$1.built" ] && kill -0 "$aheadpid" 2>/dev/null; do sleep 1; done
  grep "^== $1.*built ahead" build/ahead.log || true
}

# Optimised as the benchmarks and the program are, without debug information:
# the sanitizer stages keep theirs for their reports.
configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DZIDIR3_BENCH=ON -DZIDIR3_WERROR=ON
build release
# Compiled by clang, whose sanitizers check what GCC's do (and some more)
# and whose unoptimised code comes in half GCC's time; the release build
# keeps GCC and its warnings, so that both compilers' warnings fail a change.
configure asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON \
  -DZIDIR3_WERROR=ON
rm -f build/*.built
# In a process group of its own (job control on while it starts), so that a
# stage that fails, which ends the script, ends what is built ahead with it.
set -m
ahead </dev/null >build/ahead.log 2>&1 &
aheadpid=$!
set +m
trap 'kill -- -"$aheadpid" 2>/dev/null || true' EXIT
tests release
ahead_wait asan
build asan
# Leaks inside the X client library and the software GL stack are theirs
# (tools/ci/lsan.supp); every other leak fails the stage.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tools/ci/lsan.supp \
  tests asan
ahead_wait further
# Further stages (thread sanitizer, fuzzing, end-to-end) each keep a script here.
for s in tools/ci/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  timed "stage $(basename "$s" .sh)" bash "$s"
done
