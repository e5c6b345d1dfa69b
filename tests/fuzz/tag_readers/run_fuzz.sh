#!/usr/bin/env bash
# Builds the tag-reader fuzzer with clang and runs it for a bounded time over seeds made
# from the tag fixtures. Usage: run_fuzz.sh [build folder] [seconds].
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../../.." && pwd)"
build="${1:-$src/build-fuzz}"
seconds="${2:-60}"

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_tag_readers -j"$(nproc)" >/dev/null

seeds="$build/fuzz/seeds"
fixtures="$build/fixtures/server-tags"
bash "$src/tests/server/tags/make_fixtures.sh" "$fixtures"
mkdir -p "$seeds" "$build/fuzz/crashes" "$build/fuzz/corpus"
type_byte() {
  case "$1" in
    *.wav) printf '\x00' ;; *.flac) printf '\x01' ;; *.aiff) printf '\x02' ;;
    *.mp3) printf '\x05' ;; *.m4a) printf '\x06' ;;
  esac
}
for f in "$fixtures"/*.wav "$fixtures"/*.flac "$fixtures"/*.aiff "$fixtures"/*.mp3 "$fixtures"/*.m4a; do
  name="$(basename "$f")"
  { type_byte "$f"; head -c 16384 "$f"; } > "$seeds/$name"
done

cd "$build/fuzz"
./fuzz_tag_readers -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -malloc_limit_mb=256 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz/crashes/" "$build/fuzz/corpus" "$seeds" 2>&1 | tail -n 20
