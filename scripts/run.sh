#!/usr/bin/env bash
# Installs what is missing, builds, and runs the renderer in this console on a demo setup.
set -euo pipefail
cd "$(dirname "$0")/.."
# start.sh says PASS or FAIL itself; what stops the run before it must say FAIL too.
trap 'status=$?; [ "$status" -eq 0 ] || echo "demo: FAIL: the set-up stopped with status $status before the demo started" >&2' EXIT
trap 'exit 130' INT TERM
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/demo/prepare.sh
trap - EXIT INT TERM
exec bash scripts/demo/start.sh
