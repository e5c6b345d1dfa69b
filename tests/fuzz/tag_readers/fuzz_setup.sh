# Sourced by tests/fuzz/run_fuzz.sh: seeds made from the tag fixtures, each led by the
# byte that picks its audio type.
max_len=65536
malloc_mb=256
make_seeds() {
  local fixtures="$build/fixtures/server-tags" f
  bash "$src/tests/server/library/tags/make_fixtures.sh" "$fixtures"
  for f in "$fixtures"/*.wav "$fixtures"/*.flac "$fixtures"/*.aiff "$fixtures"/*.mp3 "$fixtures"/*.m4a; do
    case "$f" in
      *.wav) printf '\x00' ;; *.flac) printf '\x01' ;; *.aiff) printf '\x02' ;;
      *.mp3) printf '\x05' ;; *.m4a) printf '\x06' ;;
    esac > "$1/$(basename "$f")"
    head -c 16384 "$f" >> "$1/$(basename "$f")"
  done
}
