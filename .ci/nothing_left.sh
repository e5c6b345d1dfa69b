#!/usr/bin/env bash
# After a test run: fails, naming them, when the tests left data in the machine's own data
# folders or in the program folder build/bin (anything there the build did not make).
# Prints nothing when all is clean, so the test summary stays the run's closing line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
left=()
for d in /var/lib/Quenrick /var/lib/Vestamar "/var/lib/Orvane Audio"; do
  [ -e "$d" ] && left+=("$d")
done
while IFS= read -r f; do
  left+=("$build/bin/$f")
done < <(bash scripts/program_folder_extras.sh "$build")
if [ ${#left[@]} -gt 0 ]; then
  echo "the tests left these behind:"
  printf '\t%s\n' "${left[@]}"
  exit 1
fi
