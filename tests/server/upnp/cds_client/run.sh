#!/bin/bash
# A media server on a generated music folder, browsed, searched and subscribed to by an
# independent UPnP stack, and one track URL decoded by ffmpeg and compared with the file.
# usage: run.sh <build dir>. Exit 77 (skipped) without root for the private network or a
# tool, except in CI (CI=true), where that fails.
set -u
BUILD=$1
skip() {
  echo "$1"
  [ "${CI:-}" = true ] && { echo "not skipped in CI (CI=true)"; exit 1; }
  exit 77
}
# Discovery runs in a network of its own (a veth pair whose two ends stay inside), so that
# nothing announced or searched for here reaches a real LAN.
if [ -z "${CDS_CLIENT_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then skip "needs root for a private network"; fi
  exec env CDS_CLIENT_NETNS=1 unshare --net "$0" "$@"
fi
ip link set lo up
ip link add v0 type veth peer name v1 && ip addr add 10.79.0.2/24 dev v0 && ip link set v0 multicast on &&
  ip link set v0 up && ip link set v1 up && ip route add default via 10.79.0.254 dev v0 &&
  ip route add 224.0.0.0/4 dev v0 || skip "could not set up the private network"
IFACE=v0
ADDR=10.79.0.2
for tool in sox flac ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "missing $tool"
done

WORK=$(mktemp -d /tmp/cds_client_XXXXXX)
# Never the machine's data folders: what the server keeps outside its ini's folder goes here.
export ProgramData="$WORK/data"
mkdir "$ProgramData"
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  case "$WORK" in /tmp/cds_client_*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT

mkdir -p "$WORK/music/Amber Road" "$WORK/music/Mixed"
for n in 1 2 3; do
  sox -n -r 44100 -b 16 -c 2 "$WORK/t.wav" synth 1 sine $((300 * n)) 2>/dev/null
  flac -s -f -T "TITLE=Song $n" -T "ARTIST=The Lanterns" -T "ALBUM=Amber Road" -T "TRACKNUMBER=$n" \
    -T GENRE=Rock -T DATE=1969 -o "$WORK/music/Amber Road/0$n Song.flac" "$WORK/t.wav" 2>/dev/null
done
sox -n -r 48000 -b 24 -c 2 "$WORK/t.wav" synth 1 sine 500 2>/dev/null
flac -s -f -T "TITLE=Rock & Roll <Live>" -T ARTIST=Glovebox -T ALBUM=Mixed -T TRACKNUMBER=1 \
  -o "$WORK/music/Mixed/01.flac" "$WORK/t.wav" 2>/dev/null

PORTS=$(/usr/bin/python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("",0)) for x in s]
print(*[x.getsockname()[1] for x in s])')
read -r HTTP EVENT <<<"$PORTS"
UDN=uuid:$(cat /proc/sys/kernel/random/uuid)
# The program reads the ini beside itself.
cp "$BUILD/bin/vestamar" "$WORK/vestamar"
cat >"$WORK/Vestamar.ini" <<INI
friendlyName=CDS client check
udn=$UDN
httpPort=$HTTP
eventPort=$EVENT
bindIp=$ADDR
folder=$WORK/music
logFile=$WORK/Vestamar.log
logLevel=2
INI
(cd "$WORK" && exec ./vestamar >/dev/null 2>&1) &
PID=$!
for _ in $(seq 50); do grep -q "scan finished" "$WORK/Vestamar.log" 2>/dev/null && break; sleep 0.2; done

OUT=$(/usr/bin/python3 -W ignore "$(dirname "$0")/gupnp_browse.py" "$IFACE" "$UDN" 10 2>&1)
RC=$?
echo "$OUT"
[ $RC -eq 0 ] || { echo "--- server log"; tail -40 "$WORK/Vestamar.log"; exit 1; }
URL=$(echo "$OUT" | awk '/^TRACK / {print $2}')
SERVED=$(ffmpeg -v error -i "$URL" -f md5 - 2>&1)
LOCAL=$(ffmpeg -v error -i "$WORK/music/Mixed/01.flac" -f md5 - 2>&1)
echo "played $URL: $SERVED"
[ -n "$SERVED" ] && [ "$SERVED" = "$LOCAL" ] || { echo "decoded track differs from the file ($LOCAL)"; exit 1; }
grep -q "SUBSCRIBE accepted: ContentDirectory" "$WORK/Vestamar.log" || { echo "no subscription in the log"; exit 1; }
echo "ok"
