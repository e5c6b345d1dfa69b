#!/usr/bin/env bash
# Lists, one a line, what is in a build's program folder (<build>/bin) that the build did
# not make: there, a lock or an ini left by a program changes every later run of it.
# usage: program_folder_extras.sh <build dir>
set -euo pipefail
build=${1:?usage: program_folder_extras.sh <build dir>}
[ -d "$build/bin" ] || exit 0
# Without ninja's list of outputs (another generator), everything is listed.
made=$(ninja -C "$build" -t targets all 2>/dev/null | cut -d: -f1 | sed -n 's|^bin/||p' | sort -u || true)
(cd "$build/bin" && find . -mindepth 1 ! -type d -printf '%P\n' | sort) |
  grep -vxF -f <(printf '%s\n' "$made") || true
