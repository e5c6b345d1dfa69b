#!/usr/bin/env bash
# Media throughput over loopback: the running media server's /media/ URL of a track it
# scanned beside Debian's nginx (sendfile on) serving the same file. nginx is installed
# here, for this benchmark only. The media server announces itself, so both run in a
# private network namespace (as root: a veth pair whose ends both stay inside it).
# Usage: bench/media_serving/run.sh [build folder] [--size-mb N] [--seconds N]
set -euo pipefail
build="${1:-build}"
shift || true
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' &&
   ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "media_serving: run as root to install nginx" >&2
    exit 1
  fi
  # The package must not start a system-wide nginx on port 80.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light
  [ "$made_policy" = 0 ] || rm -f /usr/sbin/policy-rc.d
fi
build=$(cd "$build" && pwd)
if ! unshare -n true 2>/dev/null; then
  echo "media_serving: no private network namespace here (run as root)" >&2
  exit 1
fi
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
unshare -n bash -c '
  ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.98.0.1/24 dev v0 &&
    ip link set v0 up && ip link set v1 up && ip route add default via 10.98.0.254 dev v0 || exit 1
  exec "$0" --server "$1" --nginx /usr/sbin/nginx "${@:2}"
' "$build/bin/bench_media_serving" "$build/bin/vestamar" "$@"
rc=$?
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
