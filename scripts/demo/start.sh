#!/usr/bin/env bash
# Runs the renderer in this console on the demo data folder. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ProgramData="$PWD/demo/data"
exec build/bin/quenrick
