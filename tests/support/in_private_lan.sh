#!/usr/bin/env bash
# Runs a command in a new, empty network namespace with a LAN address and a gateway on a
# veth pair whose both ends stay inside it, so that discovery never reaches the real
# network: in_private_lan.sh <address> <command> [args...]. Needs root; exits 77 (skip)
# without it, except in CI.
set -euo pipefail
if [ "${ORVANE_IN_PRIVATE_LAN:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "skipped: needs root, unshare and ip for a private network namespace" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
  exec env ORVANE_IN_PRIVATE_LAN=1 unshare --net -- "$0" "$@"
fi
ip="$1"
shift
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add "$ip/24" dev v0
ip link set v0 multicast on
ip link set v0 up
ip link set v1 up
ip route add default via "${ip%.*}.254" dev v0
ip route add 224.0.0.0/4 dev v0
exec "$@"
