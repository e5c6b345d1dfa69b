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
bash "$(dirname "$0")/private_lan_links.sh" "$1"
shift
exec "$@"
