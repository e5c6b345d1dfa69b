#!/usr/bin/env bash
# Runs the Play-to-first-sound benchmark in a private network namespace.
# Usage: bench/play_latency/run.sh [build folder] [bench options...]
set -euo pipefail
build="${1:-build}"
shift || true
exec "$(dirname "$0")/../support/in_private_lan.sh" 10.99.0.1 --bind-ip \
  "$build/bin/bench_play_latency" "$build/bin/quenrick" "$@"
