#!/usr/bin/env bash
# Runs the media server in the background and the renderer in this console, both on the
# demo data folder. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ProgramData="$PWD/demo/data"
# The audio hardware the renderer plays to.
export VIRTUAL_DAC_FILE="$PWD/scripts/demo/virtual-dac.conf"

# The server's console lines go to a file: this console is the renderer's.
console=demo/data/Vestamar/console.txt
: >"$console"
build/bin/vestamar >"$console" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
# Its banner names it and its setup page once it has found the network.
for _ in $(seq 50); do grep -q '^Setup page:' "$console" && break; sleep 0.1; done
name=$(sed -n '1s/.* - "\(.*\)"$/\1/p' "$console")
setup=$(sed -n 's/^Setup page: //p' "$console")
cat <<TEXT
Demo: two programs on this machine, both on the data folder demo/data.
  Media server "${name:-Orvane Lumetra Media Server}" (vestamar, in the background) serves demo/music.
    Setup page: ${setup:-see $console}; log: demo/data/Vestamar/Vestamar.log
  The renderer (quenrick, below in this console) plays to a virtual DAC, which writes every
    play to demo/captures/ as a WAV file holding exactly the samples it received.
  To play: in a UPnP control point on this network (gupnp-av-cp, BubbleUPnP, ...), choose the
    renderer named below, browse the media server and play a track of "Test Tones".
  To check what arrived, in another console: bash scripts/demo/check-capture.sh
Ctrl+C stops both programs.

TEXT
build/bin/quenrick
