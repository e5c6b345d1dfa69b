#!/usr/bin/env bash
# Lays out the demo: a data folder of its own under demo/, so the demo never touches the
# machine's real settings.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p demo/data

# The demo plays to the virtual DAC of scripts/demo/virtual-dac.conf (start.sh points
# VIRTUAL_DAC_FILE at it). Its profile asks for the exclusive back end; kernel streaming
# (outputDevice=wdmks:<name>) plays to the same virtual DAC too.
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

# A small music folder made from test tones: one tagged album in FLAC and one untagged
# folder whose names carry the tags.
music=demo/music
if [ ! -d "$music" ]; then
  album="$music/Demo Ensemble/Test Tones (2026)"
  loose="$music/Tone Makers - Untagged Tones (2025)"
  mkdir -p "$album" "$loose"
  n=1
  for f in 440 523.25 659.25; do
    out="$album/0$n - Tone $f Hz.flac"
    sox -n -r 44100 -b 16 -c 2 "$out" synth 8 sine "$f" gain -12 fade 0.05 8 0.05
    metaflac --set-tag="TITLE=Tone $f Hz" --set-tag="ARTIST=Demo Ensemble" \
      --set-tag="ALBUM=Test Tones" --set-tag="DATE=2026" --set-tag="TRACKNUMBER=$n" "$out"
    n=$((n + 1))
  done
  sox -n -r 96000 -b 24 -c 2 "$loose/01 - Low Sweep.flac" synth 6 sine 100-1000 gain -12
  sox -n -r 48000 -b 24 -c 2 "$loose/02 - Chord.wav" synth 6 sine 261.63 sine 329.63 gain -15
fi

# The media server serves the demo music folder.
server_ini=demo/data/Vestamar/Vestamar.ini
mkdir -p demo/data/Vestamar
if [ ! -f "$server_ini" ]; then
  cat > "$server_ini" <<INI
[Library]
folder=$PWD/$music
[Logging]
logFile=$PWD/demo/data/Vestamar/Vestamar.log
INI
fi
