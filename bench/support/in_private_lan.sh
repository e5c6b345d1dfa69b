#!/usr/bin/env bash
# Runs a benchmark command inside a network namespace of its own: loopback plus one veth
# pair whose ends both stay inside, so SSDP and GENA never reach the LAN. The program gets
# `--renderer RENDERER` and its address option (OPTION ADDRESS) before its own options.
# Usage: in_private_lan.sh ADDRESS OPTION PROGRAM RENDERER [options...]
set -euo pipefail
# Without network namespaces (an unprivileged CI runner) there is nothing safe to run.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no private network namespace here" >&2
  exit 77
fi
exec unshare -n bash -c '
  addr="$0"
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add "$addr/24" dev v0
  ip link set v0 up
  ip link set v1 up
  gateway="${addr%.*}.254"
  ip addr add "$gateway/24" dev v1
  # A default route inside the namespace, so the renderer sees a usable network at once.
  ip route add default via "$gateway" dev v0
  exec "$2" --renderer "$3" "$1" "$addr" "${@:4}"
' "$@"
