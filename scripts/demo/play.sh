#!/usr/bin/env bash
# Plays the demo album "Test Tones" on the running demo, gapless, through the control point
# of play_album.py inside the demo's network namespace, then checks that its three tracks
# arrived at the virtual DAC bit-perfect and in a row. Exits non-zero when either fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
ns=orvane-demo
if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: entering the demo's network namespace needs root" >&2
  exit 1
fi
if ! ip netns list | grep -q "^$ns\b"; then
  echo "FAIL: the demo is not running (no namespace $ns): start it with bash scripts/run.sh" >&2
  exit 1
fi
album="demo/music/Demo Ensemble/Test Tones (2026)"
tracks=("$album"/0*.flac)

# Only this play's captures count, so one left from an earlier play cannot pass the check.
mark=$(mktemp /tmp/demo-play-XXXXXX)
trap 'rm -f -- "$mark"' EXIT
if ! ip netns exec "$ns" python3 scripts/demo/play_album.py --album "Test Tones" "$@"; then
  echo "FAIL: the album did not play to its end; the renderer's log: demo/data/Quenrick/Quenrick.log"
  exit 1
fi
echo "check: the ${#tracks[@]} tracks against this play's captures in demo/captures/"
if ! bash scripts/demo/check-capture.sh --newer "$mark" "${tracks[@]}"; then
  echo "FAIL: the capture is not the album bit-perfect and gapless"
  exit 1
fi
