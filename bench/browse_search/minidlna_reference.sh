#!/bin/bash
# Browse and Search round trips of vestamar and, when installed, minidlna serving the
# same generated folder of tiny FLAC files. usage: minidlna_reference.sh <build dir> [tracks]
set -u
BUILD=$1
N=${2:-20000}
WORK=$(mktemp -d /tmp/cds_reference_XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  case "$WORK" in /tmp/cds_reference_*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/music/Big"
sox -n -r 44100 -b 16 -c 2 "$WORK/tone.wav" synth 0.05 sine 440 2>/dev/null
flac -s -f -T "TITLE=Tone" -T "ARTIST=Generator" -T "ALBUM=Big" -o "$WORK/tone.flac" "$WORK/tone.wav"
for i in $(seq 1 "$N"); do ln "$WORK/tone.flac" "$WORK/music/Big/tone $i.flac"; done
echo "generated $N tracks"

HTTP=$(free_port); EVENT=$(free_port)
cp "$BUILD/bin/vestamar" "$WORK/vestamar"
cat >"$WORK/Vestamar.ini" <<INI
udn=uuid:$(cat /proc/sys/kernel/random/uuid)
httpPort=$HTTP
eventPort=$EVENT
folder=$WORK/music
tagViews=0
logFile=$WORK/Vestamar.log
logLevel=0
INI
(cd "$WORK" && exec ./vestamar >/dev/null 2>&1) &
PIDS+=($!)
t0=$(date +%s.%N)
until /usr/bin/python3 "$(dirname "$0")/soap_latency.py" "http://127.0.0.1:$HTTP/ctl/ContentDirectory" vestamar "$N" \
  >"$WORK/vestamar.txt" 2>/dev/null; do sleep 1; done
echo "vestamar ready after $(echo "$(date +%s.%N) - $t0" | bc) s"
cat "$WORK/vestamar.txt"

if ! command -v minidlnad >/dev/null; then echo "minidlna not installed: no reference figures"; exit 0; fi
PORT=$(free_port)
mkdir -p "$WORK/minidlna"
cat >"$WORK/minidlna.conf" <<CONF
media_dir=A,$WORK/music
port=$PORT
db_dir=$WORK/minidlna
log_dir=$WORK/minidlna
friendly_name=reference
inotify=no
CONF
minidlnad -f "$WORK/minidlna.conf" -P "$WORK/minidlna/pid" -d >"$WORK/minidlna/out.txt" 2>&1 &
PIDS+=($!)
t0=$(date +%s.%N)
URL="http://127.0.0.1:$PORT/ctl/ContentDir"
until /usr/bin/python3 "$(dirname "$0")/soap_latency.py" "$URL" minidlna "$N" >"$WORK/minidlna.txt" 2>/dev/null; do
  sleep 2
  if [ "$(echo "$(date +%s.%N) - $t0 > 600" | bc)" = 1 ]; then echo "minidlna did not finish its scan"; exit 1; fi
done
echo "minidlna ready after $(echo "$(date +%s.%N) - $t0" | bc) s"
cat "$WORK/minidlna.txt"
