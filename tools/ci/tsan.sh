#!/usr/bin/env bash
# ThreadSanitizer stage: builds only the tests that share data between threads
# and runs them. Run from the repository root (./test.sh does).
# Needs: cmake, ninja-build, g++ (libtsan comes with it), libgtest-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=build/tsan
# Test programs whose threaded cases run here, and the ctest names of those cases.
targets="fifo_threads_test appmain_threads_test messenger_threads_test smallmath_test cal_test appctx_test lamps_thread_test messenger_modbus_test dns_test rtgrwin_threads_test rtgrproc_test"
cases='^(FifoThreads|ModuleThreads|MessengerThreads|IdCounter|LampsThread|ModbusThreads|Dns)\.|^CalClock\.ConcurrentGetmsIsMonotonic$|^AppCtx\.QuitFromManyThreadsPrintsOnce$|^Slots/RingThreads\.|^vudifix\.RenderImageServedByTheCycleInItsThread$'

# The archive the release build packed, brought up to date, where there is
# one (test.sh builds it first): this build then makes none of its own.
archive=
cmake --build build/release --target zidir3_res >/dev/null 2>&1 && archive=$PWD/build/release
# One program per test file here: only these few files are built.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIDIR3_TEST_PER_FILE=ON \
  -DZIDIR3_ARCHIVE_FROM="$archive" \
  -DZIDIR3_TSAN=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON >/dev/null
TIMEFORMAT="== tsan build: %0lR wall, %0lU user + %0lS sys"
# shellcheck disable=SC2086
time cmake --build "$dir" -j "$(nproc)" --target $targets
# Built ahead, while the stages before it run their tests (test.sh).
[ "${1:-}" = --build ] && exit 0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" -R "$cases" --output-on-failure --timeout 300 --no-tests=error
