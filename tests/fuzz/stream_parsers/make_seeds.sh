#!/usr/bin/env bash
# Seeds for the stream parser fuzz entry, each led by the byte that picks its parser: WAV,
# AIFF and AIFC files sox writes, an RF64 file from ffmpeg, small DSF and DSDIFF files,
# raw PCM, response headers and the first bytes of each kind the decoder choice knows.
set -euo pipefail
mkdir -p "$1"
python3 - "$1" <<'PY'
import math, os, struct, subprocess, sys, tempfile
out = sys.argv[1]
tone = ['synth', '0.05', 'sine', '440']
sine = ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=0.05', '-ac', '2']
files = {
    's16.wav': ['sox', '-n', '-r', '44100', '-c', '2', '-b', '16', '%s'] + tone,
    's24.wav': ['sox', '-n', '-r', '96000', '-c', '1', '-b', '24', '%s'] + tone,
    'f32.wav': ['sox', '-n', '-r', '48000', '-c', '2', '-e', 'floating-point', '-b', '32', '%s'] + tone,
    's16.aiff': ['sox', '-n', '-r', '44100', '-c', '2', '-b', '16', '%s'] + tone,
    's24.aifc': ['sox', '-n', '-r', '48000', '-c', '2', '-b', '24', '-t', 'aifc', '%s'] + tone,
    'u8.wav': ['sox', '-n', '-r', '22050', '-c', '6', '-b', '8', '%s'] + tone,
    'rf64.wav': ['ffmpeg', '-nostdin', '-v', 'error', '-y'] + sine + ['-rf64', 'always', '%s'],
    'f32.aifc': ['ffmpeg', '-nostdin', '-v', 'error', '-y'] + sine + ['-c:a', 'pcm_f32be', '%s'],
}
with tempfile.TemporaryDirectory() as tmp:
    for name, cmd in files.items():
        path = os.path.join(tmp, name)
        subprocess.run([path if a == '%s' else a for a in cmd], check=True)
        open(os.path.join(out, name), 'wb').write(b'\xf8' + open(path, 'rb').read()[:60000])
def put(name, mode, body):
    open(os.path.join(out, name), 'wb').write(bytes([mode]) + body)
def sd(n, f):
    # A first-order sigma-delta of a sine, packed MSB first.
    acc, bits = 0.0, []
    for i in range(n * 8):
        x = 0.5 * math.sin(2 * math.pi * f * i / 2822400)
        y = 1 if acc >= 0 else -1
        acc += x - y
        bits.append(1 if y > 0 else 0)
    return bytes(sum(b << (7 - k) for k, b in enumerate(bits[j:j + 8])) for j in range(0, len(bits), 8))
left, right = sd(4096, 1000), sd(4096, 1500)
def rev(b): return int('{:08b}'.format(b)[::-1], 2)
block = 4096
data = bytes(rev(b) for b in left) + bytes(rev(b) for b in right)
fmt = b'fmt ' + struct.pack('<QIIIIIIQII', 52, 1, 0, 2, 2, 2822400, 1, len(left) * 8, block, 0)
body = fmt + b'data' + struct.pack('<Q', 12 + len(data)) + data
dsf = b'DSD ' + struct.pack('<QQQ', 28, 28 + len(body), 0) + body
inter = bytes(b for pair in zip(left, right) for b in pair)
name = b'\x0enot compressed\x00'
prop = (b'SND ' + b'FS  ' + struct.pack('>QI', 4, 2822400) + b'CHNL' + struct.pack('>QH', 10, 2) +
        b'SLFTSRGT' + b'CMPR' + struct.pack('>Q', 4 + len(name)) + b'DSD ' + name)
dbody = (b'FVER' + struct.pack('>QI', 4, 0x01050000) + b'PROP' + struct.pack('>Q', len(prop)) + prop +
         b'DSD ' + struct.pack('>Q', len(inter)) + inter)
dff = b'FRM8' + struct.pack('>Q', 4 + len(dbody)) + b'DSD ' + dbody
put('a.dsf', 0xfa, dsf)
put('b.dsf', 0x1b, dsf)
put('a.dff', 0xfa, dff)
put('b.dff', 0x2b, dff)
pcm = b''.join(struct.pack('>hh', int(8000 * math.sin(i / 7)), int(-8000 * math.sin(i / 5))) for i in range(2000))
put('l16.raw', 0xf9, bytes([2, 2, 11, 1]) + pcm)
put('l24.raw', 0x39, bytes([3, 1, 12, 1]) + pcm)
put('dsd.filter', 0x06, bytes([1]) + left[:2048])
put('samples', 0x07, bytes([0x40, 0x0e, 0xac, 0x44] + [0] * 6) * 20 + pcm[:400])
headers = [
    b'HTTP/1.1 200 OK\r\nContent-Type: audio/x-flac\r\nContent-Length: 12345678\r\nAccept-Ranges: bytes\r\n\r\n',
    b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/2000\r\nContent-Length: 100\r\n'
    b'Content-Type: audio/L16;rate=44100;channels=2\r\n\r\n',
    b'HTTP/1.0 302 Found\r\nLocation: /other/track.wav?x=1\r\nContent-Length: 0\r\n\r\n',
    b'HTTP/1.1 301 Moved\r\nlocation: http://10.0.0.5:8200/MediaItems/22.dsf\r\n\r\n',
]
for i, h in enumerate(headers):
    put('header%d' % i, 0x05, h)
firsts = [
    (b'audio/flac', b'', b'http://h/a.flac', b'fLaC\x00\x00\x00\x22' + b'\x00' * 40),
    (b'audio/wav', b'audio/x-wav', b'http://h/a.wav', open(os.path.join(out, 's16.wav'), 'rb').read()[1:200]),
    (b'audio/L24;rate=96000;channels=2', b'', b'http://h/a', b'\x00' * 64),
    (b'application/octet-stream', b'audio/dsd', b'http://h/a.dsf', dsf[:200]),
    (b'audio/mp4', b'', b'http://h/a.m4a', b'\x00\x00\x00\x20ftypM4A ' + b'\x00' * 40),
    (b'audio/mpeg', b'', b'http://h/a.mp3', b'ID3\x04\x00\x00\x00\x00\x00\x10' + b'\x00' * 16 + b'\xff\xfb\x90\x00'),
    (b'audio/ogg', b'', b'http://h/a.ogg', b'OggS\x00\x02' + b'\x00' * 20 + b'\x01\x1e\x01vorbis'),
    (b'audio/aac', b'', b'http://h/a.aac', b'\xff\xf1\x50\x80\x02\x1f\xfc' + b'\x00' * 20),
]
for i, (http, slot, uri, first) in enumerate(firsts):
    put('choice%d' % i, 0x04, bytes([i]) + http + b'\0' + slot + b'\0' + uri + b'\0' + first)
PY
