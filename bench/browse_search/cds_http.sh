#!/bin/bash
# Browse and Search over HTTP on the running vestamar beside the connection floor and
# minidlna, then the first Search after restarts from the cache (bench_cds_http).
# usage: cds_http.sh <build dir> [bench_cds_http options, e.g. --tracks 100000 --folder 50000]
# Both servers announce themselves, so the run happens in a private network namespace (a
# veth pair whose two ends stay inside it): nothing reaches the LAN. minidlna is taken
# from its Debian package unpacked into a work folder, never installed: the package's own
# scripts would start its service on the host's network.
set -u
BUILD=$(cd "$1" && pwd)
shift
if [ -z "${ORVANE_PRIVATE_NETNS:-}" ]; then
  # The package is fetched here: inside the namespace there is no way out.
  WORK=$(mktemp -d /tmp/cds_http_XXXXXX)
  command -v minidlnad >/dev/null || (cd "$WORK" && apt-get download -q minidlna >/dev/null 2>&1)
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  unshare --net "${as_root[@]}" env ORVANE_PRIVATE_NETNS=1 WORK="$WORK" bash "$0" "$BUILD" "$@"
  rc=$?
  case "$WORK" in /tmp/cds_http_*) rm -rf -- "$WORK" ;; esac
  exit $rc
fi
ADDR=10.99.0.1
ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add $ADDR/24 dev v0 &&
  ip link set v0 multicast on && ip link set v0 up && ip link set v1 up &&
  ip route add default via 10.99.0.254 dev v0 && ip route add 224.0.0.0/4 dev v0 || { echo "could not set up the private network namespace"; exit 1; }
MINIDLNAD=$(command -v minidlnad || true)
if [ -z "$MINIDLNAD" ] && ls "$WORK"/minidlna_*.deb >/dev/null 2>&1; then
  dpkg-deb -x "$WORK"/minidlna_*.deb "$WORK/minidlna-package" && MINIDLNAD="$WORK/minidlna-package/usr/sbin/minidlnad"
fi
reference=()
if [ -n "$MINIDLNAD" ] && "$MINIDLNAD" -V >/dev/null 2>&1; then
  reference=(--minidlna "$MINIDLNAD")
else
  echo "minidlna could not be unpacked or run (libexif12 missing?): no minidlna figures"
fi
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
"$BUILD/bin/bench_cds_http" --server "$BUILD/bin/vestamar" --address "$ADDR" "${reference[@]}" "$@"
rc=$?
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
