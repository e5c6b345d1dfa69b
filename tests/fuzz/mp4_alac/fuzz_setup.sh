# Sourced by tests/fuzz/run_fuzz.sh: seeds from real MP4 files and ALAC packets.
max_len=65536
malloc_mb=512
make_seeds() { bash "$src/tests/fuzz/mp4_alac/make_seeds.sh" "$1"; }
