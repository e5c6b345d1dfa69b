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
made=$(ninja -C "$build" -t targets all | cut -d: -f1 | sed -n 's|^bin/||p' | sort)
while IFS= read -r f; do
  grep -qxF "$f" <<<"$made" || left+=("$build/bin/$f")
done < <(cd "$build/bin" && find . -type f -printf '%P\n' | sort)
if [ ${#left[@]} -gt 0 ]; then
  echo "the tests left these behind:"
  printf '\t%s\n' "${left[@]}"
  exit 1
fi
