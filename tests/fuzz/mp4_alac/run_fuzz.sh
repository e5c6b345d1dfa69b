#!/usr/bin/env bash
# Builds the MP4/ALAC fuzzer with clang and runs it for a bounded time.
# Usage: run_fuzz.sh [build folder] [seconds].
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../../.." && pwd)"
build="${1:-$src/build-fuzz}"
seconds="${2:-60}"

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_mp4_alac -j"$(nproc)" >/dev/null

work="$build/fuzz/mp4_alac"
mkdir -p "$work/corpus" "$work/crashes"
bash "$here/make_seeds.sh" "$work/seeds"
cd "$work"
"$build/fuzz/fuzz_mp4_alac" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" "$work/seeds" 2>&1 | tail -n 20
