#!/usr/bin/env bash
# Builds one of the libFuzzer targets with clang and runs it for a bounded time.
# Usage: run_fuzz.sh <fuzz folder> [build folder] [seconds]. The folder's fuzz_setup.sh
# gives max_len, malloc_mb and make_seeds <seed folder>.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
name="$1"
build="${2:-$src/build-fuzz-$name}"
seconds="${3:-60}"
target="fuzz_$name"
source "$here/$name/fuzz_setup.sh"

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j"$(nproc)" >/dev/null

work="$build/fuzz/$name"
mkdir -p "$work/corpus" "$work/crashes" "$work/seeds"
make_seeds "$work/seeds"
cd "$work"
"$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
  -malloc_limit_mb="$malloc_mb" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" "$work/seeds" 2>&1 | tail -n 20
