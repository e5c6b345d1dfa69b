#!/usr/bin/env bash
# Runs the OpenHome playlist benchmark inside a network namespace of its own: loopback
# plus one veth pair whose ends both stay inside, so SSDP and GENA never reach the LAN.
# Usage: bench/openhome_playlist/run.sh [build folder] [bench options...]
set -euo pipefail
build="${1:-build}"
shift || true
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no private network namespace here" >&2
  exit 77
fi
exec unshare -n bash -c '
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.98.0.1/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip addr add 10.98.0.2/24 dev v1
  # A default route inside the namespace, so the renderer sees a usable network at once.
  ip route add default via 10.98.0.2 dev v0
  exec "$0" --renderer "$1" --ip 10.98.0.1 "${@:2}"
' "$build/bin/bench_openhome_playlist" "$build/bin/quenrick" "$@"
