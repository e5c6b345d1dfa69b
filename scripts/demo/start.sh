#!/usr/bin/env bash
# Runs the renderer in this console on the demo data folder. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ProgramData="$PWD/demo/data"
# The audio hardware the demo plays to.
export VIRTUAL_DAC_FILE="$PWD/scripts/demo/virtual-dac.conf"
exec build/bin/quenrick
