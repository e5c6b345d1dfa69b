#!/bin/bash
# Browse round trips of vestamar while a plug-in that accepts and never answers is asked
# for its pages again and again, beside the same Browse with the plug-in left alone.
# Runs in a private network namespace (needs root). usage: run.sh <build dir> [tracks]
set -eu
if [ "${ORVANE_IN_NETNS:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root: the benchmark makes a private network namespace" >&2; exit 1; }
  exec unshare --net env ORVANE_IN_NETNS=1 bash "$0" "$@"
fi
# The server waits for a LAN address with a gateway: a veth pair whose ends both stay here.
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.80.0.1/24 dev v0
ip link set v0 up
ip link set v1 up
ip route add default via 10.80.0.254 dev v0
BUILD=$(cd "$1" && pwd)
N=${2:-2000}
WORK=$(mktemp -d /tmp/plugin_proxy_bench_XXXXXX)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  case "$WORK" in /tmp/plugin_proxy_bench_*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT

mkdir -p "$WORK/music/Big" "$WORK/Plugins/hang"
sox -n -r 44100 -b 16 -c 2 "$WORK/tone.wav" synth 0.05 sine 440 2>/dev/null
flac -s -f -T "TITLE=Tone" -T "ARTIST=Generator" -T "ALBUM=Big" -o "$WORK/tone.flac" "$WORK/tone.wav"
for i in $(seq 1 "$N"); do ln "$WORK/tone.flac" "$WORK/music/Big/tone $i.flac"; done
cat >"$WORK/Plugins/hang/hang.py" <<'PY'
#!/usr/bin/env python3
# Accepts every connection and never answers.
import socket, sys, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(args["--port"]))); s.listen(512)
held = []
while True:
    held.append(s.accept()[0])
PY
chmod +x "$WORK/Plugins/hang/hang.py"
printf 'id=hang\nname=Hang\nexe=hang.py\n' >"$WORK/Plugins/hang/plugin.ini"
cp "$BUILD/bin/vestamar" "$WORK/vestamar"
cat >"$WORK/Vestamar.ini" <<INI
httpPort=19480
eventPort=19481
folder=$WORK/music
tagViews=0
logFile=$WORK/Vestamar.log
logLevel=0
INI
(cd "$WORK" && ProgramData="$WORK/data" exec ./vestamar >/dev/null 2>&1) &
PID=$!
python3 "$(dirname "$0")/browse_beside_hang.py" "http://127.0.0.1:19480" "$N"
