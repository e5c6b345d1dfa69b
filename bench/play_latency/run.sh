#!/usr/bin/env bash
# Runs the Play-to-first-sound benchmark in a private network namespace.
# Usage: bench/play_latency/run.sh [build folder] [bench options...]
# The reference renderer, gmediarender, comes from its Debian package unpacked into the
# build folder, never installed: an installed one could start as a service on the LAN.
set -euo pipefail
build="${1:-build}"
shift || true
# Only the Play and seek rounds (no mode option) compare with it.
case " $* " in *" --check "* | *" --load "* | *" --restart "*) want_reference=0 ;; *) want_reference=1 ;; esac
if [ "$want_reference" = 1 ] && ! command -v gmediarender >/dev/null; then
  ref="$build/reference/gmediarender"
  if [ ! -x "$ref/usr/bin/gmediarender" ]; then
    mkdir -p "$ref"
    (cd "$ref" && apt-get download -q gmediarender >/dev/null 2>&1 && dpkg-deb -x gmediarender_*.deb .) ||
      echo "gmediarender could not be unpacked: no reference figures" >&2
  fi
  [ -x "$ref/usr/bin/gmediarender" ] && export PATH="$PATH:$(cd "$ref/usr/bin" && pwd)"
fi
exec "$(dirname "$0")/../support/in_private_lan.sh" 10.99.0.1 --bind-ip \
  "$build/bin/bench_play_latency" "$build/bin/quenrick" "$@"
