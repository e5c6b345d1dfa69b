#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Extra configure options come from TEST_CMAKE_ARGS (CI turns warnings into errors).
bash scripts/build.sh ${TEST_CMAKE_ARGS:-}
exec bash scripts/run_tests.sh "${BUILD_DIR:-build}"
