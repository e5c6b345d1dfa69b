# Sourced by tests/fuzz/run_fuzz.sh: seeds from real WAV, AIFF and AIFC files, DSF and
# DSDIFF files, response headers and first bytes.
max_len=65536
malloc_mb=512
make_seeds() { bash "$src/tests/fuzz/stream_parsers/make_seeds.sh" "$1"; }
