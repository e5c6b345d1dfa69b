#!/usr/bin/env bash
# Runs the OpenHome playlist benchmark in a private network namespace.
# Usage: bench/openhome_playlist/run.sh [build folder] [bench options...]
set -euo pipefail
build="${1:-build}"
shift || true
exec "$(dirname "$0")/../support/in_private_lan.sh" 10.98.0.1 --ip \
  "$build/bin/bench_openhome_playlist" "$build/bin/quenrick" "$@"
