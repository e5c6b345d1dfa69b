#!/usr/bin/env bash
# Lays out the demo: a data folder of its own under demo/, so the demo never touches the
# machine's real settings.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p demo/data

# The demo plays to the virtual DAC of scripts/demo/virtual-dac.conf (start.sh points
# VIRTUAL_DAC_FILE at it). Until kernel streaming is built in, its profile asks for the
# exclusive back end.
dac="Speakers (Virtual USB DAC)"
ini=demo/data/Quenrick/Quenrick.ini
mkdir -p demo/data/Quenrick demo/captures
if [ ! -f "$ini" ]; then
  # The renderer adds its identity on the first start.
  cat > "$ini" <<INI
[Audio]
outputDevice=$dac

[DAC $dac]
backendPriority=wasapi

[Logging]
logFile=$PWD/demo/data/Quenrick/Quenrick.log
engineLogLevel=1
INI
elif ! grep -qF "[DAC $dac]" "$ini"; then
  printf '\n[Audio]\noutputDevice=%s\n\n[DAC %s]\nbackendPriority=wasapi\n\n[Logging]\n' \
    "$dac" "$dac" >> "$ini"
fi
