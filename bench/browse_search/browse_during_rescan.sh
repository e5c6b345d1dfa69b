#!/bin/bash
# Browse latency of vestamar while a full rescan asked for through the setup API runs, on a
# generated folder of tiny FLAC files, inside a private network namespace.
# usage: browse_during_rescan.sh <build dir> [tracks]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${ORVANE_IN_PRIVATE_LAN:-}" != 1 ]; then
  exec bash "$HERE/../../tests/support/in_private_lan.sh" 10.82.0.1 bash "$0" "$@"
fi
BUILD=$(cd "$1" && pwd)
N=${2:-50000}
PORT=19640
WORK=$(mktemp -d /tmp/browse_rescan_XXXXXX)
cleanup() {
  [ -n "${PID:-}" ] && kill -INT "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  case "$WORK" in /tmp/browse_rescan_*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT
mkdir -p "$WORK/music/Big"
sox -n -r 44100 -b 16 -c 2 "$WORK/tone.wav" synth 0.05 sine 440 2>/dev/null
flac -s -f -T "TITLE=Tone" -T "ARTIST=Generator" -T "ALBUM=Big" -o "$WORK/tone.flac" "$WORK/tone.wav"
for i in $(seq 1 "$N"); do ln "$WORK/tone.flac" "$WORK/music/Big/tone $i.flac"; done
cp "$BUILD/bin/vestamar" "$WORK/vestamar"
cat >"$WORK/Vestamar.ini" <<INI
udn=uuid:$(cat /proc/sys/kernel/random/uuid)
httpPort=$PORT
eventPort=$((PORT + 1))
folder=$WORK/music
logFile=$WORK/Vestamar.log
logLevel=0
INI
(cd "$WORK" && exec ./vestamar >/dev/null 2>&1) &
PID=$!
ready() { curl -s "http://127.0.0.1:$PORT/api/status" | grep -q "\"tracks\":$N,"; }
until ready; do sleep 0.5; done
echo "vestamar $N tracks, $(nproc) processors; target: a page of 100 within 2 ms of server time"
/usr/bin/python3 "$HERE/browse_during_rescan.py" "http://127.0.0.1:$PORT" "$N"
