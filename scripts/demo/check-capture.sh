#!/usr/bin/env bash
# Checks what the demo's virtual DAC received against the music it was sent.
#   bash scripts/demo/check-capture.sh               every demo track: which arrived bit-perfect
#   bash scripts/demo/check-capture.sh <track>...    these tracks, bit-perfect and in a row
#   --newer FILE first: only the captures written after FILE (a play's own captures)
# Tracks and captures are decoded by ffmpeg to left-justified 32-bit samples; a track
# arrived bit-perfect when all of its samples stand unchanged in one capture. Several
# tracks given together must stand there one after the other with nothing between them
# (gapless). The renderer's volume must be at 100 for that, as any change is a gain.
set -euo pipefail
cd "$(dirname "$0")/../.."
captures=demo/captures
newer=
if [ "${1:-}" = --newer ]; then
  newer=$2
  shift 2
fi
shopt -s nullglob
files=()
for c in "$captures"/*.wav; do
  if [ -z "$newer" ] || [ "$c" -nt "$newer" ]; then files+=("$c"); fi
done
if [ ${#files[@]} -eq 0 ]; then
  echo "FAIL: no captures in $captures${newer:+ from this play}: play a track on the renderer first"
  exit 1
fi
work=$(mktemp -d /tmp/demo-check-XXXXXX)
trap 'case "$work" in /tmp/demo-check-*) rm -rf -- "$work" ;; esac' EXIT

# A capture of 32-bit containers must be read as such: ffmpeg takes it for floating point
# otherwise.
decode_capture() {
  local bits
  bits=$(od -An -tu2 -j34 -N2 "$1" | tr -d ' ')
  if [ "$bits" = 32 ]; then
    ffmpeg -nostdin -v error -y -c:a pcm_s32le -i "$1" -f s32le -c:a pcm_s32le "$2"
  else
    ffmpeg -nostdin -v error -y -i "$1" -f s32le -c:a pcm_s32le "$2"
  fi
}
decode_track() { ffmpeg -nostdin -v error -y -i "$1" -ac 2 -f s32le -c:a pcm_s32le "$2"; }

n=0
for c in "${files[@]}"; do
  decode_capture "$c" "$work/capture$n.raw"
  n=$((n + 1))
done

# Prints the capture holding the samples of the raw file, and where; fails when none does.
find_in_captures() {
  python3 - "$1" "$work" "${files[@]}" <<'PY'
import sys
want = open(sys.argv[1], "rb").read()
for i, name in enumerate(sys.argv[3:]):
    have = open(f"{sys.argv[2]}/capture{i}.raw", "rb").read()
    at = have.find(want)
    while at >= 0 and at % 8:
        at = have.find(want, at + 1)
    if want and at >= 0:
        print(f"{name} from frame {at // 8}")
        sys.exit(0)
sys.exit(1)
PY
}

if [ $# -gt 0 ]; then
  : >"$work/tracks.raw"
  for t in "$@"; do
    decode_track "$t" "$work/one.raw"
    cat "$work/one.raw" >>"$work/tracks.raw"
  done
  if where=$(find_in_captures "$work/tracks.raw"); then
    [ $# -gt 1 ] && what="the $# tracks arrived bit-perfect and gapless" || what="the track arrived bit-perfect"
    echo "PASS: $what: $where"
    exit 0
  fi
  echo "FAIL: no capture holds the samples of $* unchanged$([ $# -gt 1 ] && echo ' and in a row')"
  exit 1
fi

found=0
while IFS= read -r -d '' t; do
  decode_track "$t" "$work/one.raw"
  if where=$(find_in_captures "$work/one.raw"); then
    echo "bit-perfect: $t (in $where)"
    found=$((found + 1))
  else
    echo "not in a capture: $t"
  fi
done < <(find demo/music -type f \( -name '*.flac' -o -name '*.wav' \) -print0 | sort -z)
if [ "$found" -eq 0 ]; then
  echo "FAIL: no demo track stands unchanged in a capture"
  exit 1
fi
echo "PASS: $found track(s) arrived bit-perfect"
