#!/usr/bin/env bash
# Runs the media server in the background and the renderer in this console, both on the
# demo data folder. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ProgramData="$PWD/demo/data"
# The audio hardware the renderer plays to.
export VIRTUAL_DAC_FILE="$PWD/scripts/demo/virtual-dac.conf"

build/bin/vestamar &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
echo "Media server started (log: demo/data/Vestamar/Vestamar.log, setup: http://<this PC>:9400/setup)"
build/bin/quenrick
