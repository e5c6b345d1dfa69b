#!/bin/bash
# Browse and Search round trips of vestamar and minidlna serving the same generated folder
# of tiny FLAC files. usage: minidlna_reference.sh <build dir> [tracks]
# Both servers announce themselves, so the whole run happens in a private network
# namespace (a veth pair whose two ends stay inside it): nothing reaches the LAN. minidlna
# is taken from its Debian package unpacked into the work folder, never installed: the
# package's own scripts would start its service on the host's network.
set -u
if [ -z "${ORVANE_PRIVATE_NETNS:-}" ]; then
  # The package is fetched here: inside the namespace there is no way out.
  WORK=$(mktemp -d /tmp/cds_reference_XXXXXX)
  command -v minidlnad >/dev/null || (cd "$WORK" && apt-get download -q minidlna >/dev/null 2>&1)
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  exec unshare --net "${as_root[@]}" env ORVANE_PRIVATE_NETNS=1 WORK="$WORK" bash "$0" "$@"
fi
ADDR=10.99.0.1
ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add $ADDR/24 dev v0 &&
  ip link set v0 multicast on && ip link set v0 up && ip link set v1 up &&
  ip route add default via 10.99.0.254 dev v0 && ip route add 224.0.0.0/4 dev v0 || { echo "could not set up the private network namespace"; exit 1; }
BUILD=$(cd "$1" && pwd)
N=${2:-20000}
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  case "$WORK" in /tmp/cds_reference_*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
since() { /usr/bin/python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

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
t0=$(now)
until /usr/bin/python3 "$(dirname "$0")/soap_latency.py" "http://$ADDR:$HTTP/ctl/ContentDirectory" vestamar "$N" \
  >"$WORK/vestamar.txt" 2>/dev/null; do sleep 1; done
echo "vestamar ready after $(since "$t0") s"
cat "$WORK/vestamar.txt"

MINIDLNAD=$(command -v minidlnad || true)
if [ -z "$MINIDLNAD" ] && ls "$WORK"/minidlna_*.deb >/dev/null 2>&1; then
  dpkg-deb -x "$WORK"/minidlna_*.deb "$WORK/minidlna-package" && MINIDLNAD="$WORK/minidlna-package/usr/sbin/minidlnad"
fi
if [ -z "$MINIDLNAD" ] || ! "$MINIDLNAD" -V >/dev/null 2>&1; then
  echo "minidlna could not be unpacked or run (libexif12 missing?): no reference figures"
  exit 0
fi
PORT=$(free_port)
mkdir -p "$WORK/minidlna"
cat >"$WORK/minidlna.conf" <<CONF
media_dir=A,$WORK/music
port=$PORT
db_dir=$WORK/minidlna
log_dir=$WORK/minidlna
friendly_name=reference
inotify=no
network_interface=v0
CONF
"$MINIDLNAD" -f "$WORK/minidlna.conf" -P "$WORK/minidlna/pid" -d >"$WORK/minidlna/out.txt" 2>&1 &
PIDS+=($!)
t0=$(now)
URL="http://$ADDR:$PORT/ctl/ContentDir"
until /usr/bin/python3 "$(dirname "$0")/soap_latency.py" "$URL" minidlna "$N" >"$WORK/minidlna.txt" 2>/dev/null; do
  sleep 2
  if [ "$(since "$t0" | cut -d. -f1)" -gt 600 ]; then echo "minidlna did not finish its scan"; exit 1; fi
done
echo "minidlna ready after $(since "$t0") s"
cat "$WORK/minidlna.txt"
