#!/usr/bin/env bash
# Installs what is missing, builds, and runs the renderer in this console on a demo setup.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/demo/prepare.sh
exec bash scripts/demo/start.sh
