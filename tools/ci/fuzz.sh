#!/usr/bin/env bash
# Builds the fuzz drivers with clang (libFuzzer + AddressSanitizer, memory
# manager over malloc), replays every seed of every driver (the inputs that
# once found a fault among them), then fuzzes the drivers side by side, one per
# core, for FUZZ_SECONDS in all (60 unless set): each driver gets its share of
# cores x seconds, so that new drivers do not lengthen the stage. In the suite
# it is a short pass after the seeds, which keeps the whole suite within 40
# minutes on two cores; code a change touches is fuzzed for minutes on its
# own. Run from the repository root (./test.sh does).
set -euo pipefail
cd "$(dirname "$0")/../.."
total=${FUZZ_SECONDS:-60}
jobs=$(nproc)
dir=build/fuzz
# The archive the release build packed, brought up to date, where there is
# one (test.sh builds it first): this build then makes none of its own.
archive=
cmake --build build/release --target zidir3_res >/dev/null 2>&1 && archive=$PWD/build/release
CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DZIDIR3_ARCHIVE_FROM="$archive" \
  -DZIDIR3_FUZZ=ON -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON >/dev/null
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
TIMEFORMAT="== fuzz build: %0lR wall, %0lU user + %0lS sys"
# shellcheck disable=SC2086
time cmake --build "$dir" -j "$jobs" --target $targets
# Built ahead, while the stages before it run their tests (test.sh).
[ "${1:-}" = --build ] && exit 0

opts=(-max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$dir/")
# Given files (never a folder), a driver runs each of them once and ends.
for t in $targets; do
  seeds=fuzz/seeds/${t%_fuzz}
  [ -d "$seeds" ] || continue
  mapfile -t files < <(find -L "$seeds/" -type f | sort)
  [ "${#files[@]}" -gt 0 ] || continue
  if ! "$dir/$t" "${opts[@]}" "${files[@]}" >"$dir/$t.replay.log" 2>&1; then
    tail -n 40 "$dir/$t.replay.log"
    echo "$t: a seed of $seeds fails" >&2
    exit 1
  fi
done
echo "replayed the seeds of every driver"

count=$(echo "$targets" | wc -w)
secs=$((total * jobs / count))
[ "$secs" -ge 1 ] || secs=1
fuzz() { # driver
  local t=$1 seeds=fuzz/seeds/${1%_fuzz}
  mkdir -p "$dir/corpus/$t"
  local args=("$dir/corpus/$t")
  [ -d "$seeds" ] && args+=("$seeds")
  "$dir/$t" -max_total_time="$secs" "${opts[@]}" -print_final_stats=1 "${args[@]}" >"$dir/$t.log" 2>&1 ||
    echo "$t" >>"$dir/failed"
}
echo "fuzzing $count drivers for ${secs}s each, $jobs at a time"
rm -f "$dir/failed"
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$t" &
  running=$((running + 1))
done
wait
for t in $targets; do
  echo "== $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/$t.log" | grep -o '[0-9]*$') runs"
done
if [ -e "$dir/failed" ]; then
  for t in $(cat "$dir/failed"); do
    echo "== $t failed:"
    tail -n 40 "$dir/$t.log"
  done
  exit 1
fi
