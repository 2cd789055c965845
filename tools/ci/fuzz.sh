#!/usr/bin/env bash
# Builds the fuzz drivers with clang (libFuzzer + AddressSanitizer, memory
# manager over malloc) and runs each for a bounded time (20 s unless
# FUZZ_SECONDS says otherwise) from its seed folder.
set -euo pipefail
secs=${FUZZ_SECONDS:-20}
dir=build/fuzz
CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DZIDIR3_FUZZ=ON -DZIDIR3_SANITIZE=ON -DZIDIR3_MALLOC_MEMORY=ON -DZIDIR3_WERROR=ON >/dev/null
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build "$dir" -j "$(nproc)" --target $targets
for t in $targets; do
  seeds=fuzz/seeds/${t%_fuzz}
  mkdir -p "$dir/corpus/$t"
  args=("$dir/corpus/$t")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzzing $t for ${secs}s"
  "$dir/$t" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$dir/" \
    -print_final_stats=1 "${args[@]}" 2>&1 | tail -n 40
done
