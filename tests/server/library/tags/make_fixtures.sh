#!/usr/bin/env bash
# Builds the tagged music files the tag tests read, with the real tools that write
# them. Usage: make_fixtures.sh <output folder>. Runs once per folder (a stamp file
# marks a finished run; a lock keeps parallel test processes from racing).
set -euo pipefail
out="$1"
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
stamp="$out/.done-$(sha1sum "$0" | cut -c1-12)"
[ -f "$stamp" ] && exit 0
rm -f "$out"/.done-*
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Sources: 1.5 s of stereo tone, 16-bit 44.1 kHz and 24-bit 96 kHz; a mono one; covers.
sox -n -r 44100 -c 2 -b 16 src16.wav synth 1.5 sine 440 sine 660
sox -n -r 96000 -c 2 -b 24 src24.wav synth 1.5 sine 440 sine 660
sox -n -r 22050 -c 1 -b 16 srcmono.wav synth 2 sine 300
ff -f lavfi -i color=c=red:s=16x16 -frames:v 1 cover.jpg
ff -f lavfi -i color=c=blue:s=16x16 -frames:v 1 cover.png

# FLAC with every mapped Vorbis comment and two pictures (other, then front cover).
flac -s -f --best -o tagged.flac src24.wav 2>/dev/null
metaflac --remove-all-tags \
  --set-tag="TITLE=Flac Title" --set-tag="ALBUM=Flac Album" --set-tag="DATE=2001-05-02" \
  --set-tag="ARTIST=Ann" --set-tag="ARTIST=Bob" --set-tag="artist=Ann" \
  --set-tag="ALBUMARTIST=The Band" --set-tag="GENRE=Rock; Pop" --set-tag="COMPOSER=Clara" \
  --set-tag="TRACKNUMBER=03/12" --set-tag="DISCNUMBER=2" \
  --set-tag="CONDUCTOR=Dora" --set-tag="ORCHESTRA=City Orchestra" --set-tag="SOLOIST=Eve" \
  --set-tag="ENSEMBLE=Quartet" --set-tag="CHOIR=Choir X" --set-tag="PRODUCER=Pat" \
  --set-tag="ENGINEER=Ed" --set-tag="INVOLVEDPEOPLE=mix: Max" --set-tag="INSTRUMENT=cello" \
  --set-tag="WORK=Symphony 9" --set-tag="MOVEMENT=2" --set-tag="MOVEMENTNAME=Scherzo" \
  --set-tag="DISCSUBTITLE=Live" --set-tag="STYLE=Baroque" --set-tag="PERIOD=Classical era" \
  --set-tag="LABEL=Label Co" --set-tag="PUBLISHER=Pub Co" --set-tag="RECORDINGDATE=1999-01-01" \
  --set-tag="LOCATION=Vienna" \
  --import-picture-from="0|image/png|||cover.png" \
  --import-picture-from="3|image/jpeg|||cover.jpg" tagged.flac

# MP3: ID3v2.3 and ID3v1 from ffmpeg (CBR, Info header), v2.4 with VBR (Xing header).
ff -i src16.wav -c:a libmp3lame -b:a 128k -id3v2_version 3 -write_id3v1 1 \
  -metadata title="Mp3 Title" -metadata artist="Mia" -metadata album="Mp3 Album" \
  -metadata album_artist="Mp3 Band" -metadata genre="Jazz" -metadata composer="Carl" \
  -metadata date="1998" -metadata track="4/9" -metadata disc="1/2" -metadata publisher="Pub3" \
  cbr_v23.mp3
ff -i src16.wav -c:a libmp3lame -q:a 4 -id3v2_version 4 \
  -metadata title="Vbr Title" -metadata artist="Vera" -metadata TCON="(17)" vbr_v24.mp3
ff -i srcmono.wav -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 mono_plain.mp3
# id3v2 writes a v2.3 tag with a numeric genre and an ID3v1.1 track number.
ff -i src16.wav -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 id3tool.mp3
id3v2 -t "Tool Title" -a "Tool Artist" -A "Tool Album" -y 1987 -T 7/10 -g 17 id3tool.mp3

# MP4: AAC with a cover, ALAC 24-bit.
ff -i src16.wav -i cover.jpg -map 0:a -map 1:v -c:a aac -b:a 128k -c:v copy \
  -disposition:v attached_pic \
  -metadata title="M4a Title" -metadata artist="Mo" -metadata album="M4a Album" \
  -metadata album_artist="M4a Band" -metadata composer="Cid" -metadata genre="Funk" \
  -metadata date="2011" -metadata track="5/11" -metadata disc="2/3" aac.m4a
ff -i src24.wav -c:a alac -metadata title="Alac Title" -metadata track="1/2" alac.m4a

# WAV with LIST/INFO, RF64 with a ds64 chunk, AIFF and AIFF with an ID3 chunk.
ff -i src16.wav -c:a pcm_s16le -metadata title="Wav Title" -metadata artist="Wes" \
  -metadata album="Wav Album" -metadata genre="Blues" -metadata date="2003" \
  -metadata track="6" info.wav
ff -i src24.wav -c:a pcm_s24le -rf64 always rf64.wav
sox src16.wav plain.aiff
ff -i src24.wav -c:a pcm_s24be -write_id3v2 1 -metadata title="Aiff Title" \
  -metadata artist="Ada" id3.aiff

touch "$stamp"
