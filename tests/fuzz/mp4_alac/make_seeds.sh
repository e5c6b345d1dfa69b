#!/usr/bin/env bash
# Seeds for the MP4/ALAC fuzz entry, made from files ffmpeg writes: mode byte 0 and a
# whole small MP4, or mode byte 1, an ALAC cookie and length-prefixed packets.
set -euo pipefail
out="$1"
mkdir -p "$out"
tmp="$(mktemp -d)"
case "$tmp" in /tmp/*) ;; *) exit 1 ;; esac
trap 'rm -rf -- "$tmp"' EXIT
src="-f lavfi -i sine=frequency=440:duration=0.3 -ac 2"
ffmpeg -nostdin -v error -y $src -c:a alac -sample_fmt s16p -movflags +faststart "$tmp/a.m4a"
ffmpeg -nostdin -v error -y $src -c:a aac -movflags +faststart "$tmp/b.m4a"
ffmpeg -nostdin -v error -y $src -c:a aac -movflags frag_keyframe+empty_moov -frag_duration 100000 "$tmp/c.mp4"
ffmpeg -nostdin -v error -y $src -c:a alac -sample_fmt s32p "$tmp/d.m4a"
for f in a.m4a b.m4a c.mp4 d.m4a; do
  { printf '\x00'; head -c 65000 "$tmp/$f"; } > "$out/$f"
done
# ALAC packets from a CAF file: the cookie sits in 'kuki' after 24 bytes of frma/alac headers.
ffmpeg -nostdin -v error -y $src -c:a alac -sample_fmt s16p "$tmp/e.caf"
python3 - "$tmp/e.caf" "$out/alac.bin" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
pos, chunks = 8, {}
while pos + 12 <= len(d):
    t = d[pos:pos+4]; size, = struct.unpack('>q', d[pos+4:pos+12]); pos += 12
    if size < 0: size = len(d) - pos
    chunks[t] = d[pos:pos+size]; pos += size
kuki, pakt, data = chunks[b'kuki'], chunks[b'pakt'], chunks[b'data'][4:]
n, = struct.unpack('>q', pakt[:8]); at = 24; sizes = []
for _ in range(n):
    v = 0
    while True:
        b = pakt[at]; at += 1; v = (v << 7) | (b & 0x7f)
        if not b & 0x80: break
    sizes.append(v)
out = bytearray(b'\x01') + kuki[24:48]
p = 0
for s in sizes[:6]:
    out += struct.pack('>H', s) + data[p:p+s]; p += s
open(sys.argv[2], 'wb').write(out)
PY
