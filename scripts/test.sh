#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
# Several tests drive whole programs against real clocks; a test that fails on a crowded
# machine gets two more tries before it counts as failed.
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:3
