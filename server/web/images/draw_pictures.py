#!/usr/bin/env python3
"""Draws the setup site's logo (JPEG) and the device icons (PNG) into this folder.

Run again after changing the drawing: python3 draw_pictures.py (needs ffmpeg for the JPEG).
"""
import math
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEAL = (18, 94, 110)
DEEP = (9, 44, 58)
GOLD = (232, 176, 64)
CREAM = (246, 240, 226)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def sample(x, y):
    """Colour and coverage of one point of the picture, in a unit square."""
    # Rounded square with a vertical gradient.
    r = 0.18
    dx = max(abs(x - 0.5) - (0.5 - r), 0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0)
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0), 0.0
    colour = mix(TEAL, DEEP, y)
    # A disc with its grooves and a gold label.
    cx, cy = 0.42, 0.5
    d = math.hypot(x - cx, y - cy)
    if d < 0.30:
        colour = mix(DEEP, (4, 20, 28), 0.6)
        if d > 0.12 and int(d * 90) % 3 == 0:
            colour = mix(colour, TEAL, 0.35)
        if d < 0.11:
            colour = GOLD
        if d < 0.025:
            colour = DEEP
    # Three sound arcs to the right of the disc.
    for k, radius in enumerate((0.36, 0.43, 0.50)):
        dd = math.hypot(x - cx, y - cy)
        ang = math.atan2(y - cy, x - cx)
        if abs(dd - radius) < 0.018 and abs(ang) < 0.75 - k * 0.12:
            colour = CREAM
    return colour, 1.0


def draw(size, samples=3):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    c, a = sample((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    cover += a
                    for i in range(3):
                        acc[i] += c[i] * a
            n = samples * samples
            alpha = cover / n
            rgb = [int(round(acc[i] / cover)) if cover else 0 for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], int(round(alpha * 255))))
        rows.append(row)
    return rows


def write_png(path, rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_jpeg(path, rows):
    size = len(rows)
    # On white, since JPEG has no transparency.
    ppm = b"P6 %d %d 255\n" % (size, size)
    ppm += bytes(int(c * a / 255 + 255 * (1 - a / 255)) for row in rows for (*rgb, a) in row for c in rgb)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "image2pipe", "-c:v", "ppm", "-i", "-",
                    "-q:v", "3", "-pix_fmt", "yuvj420p", path], input=ppm, check=True)


if __name__ == "__main__":
    big = draw(335)
    write_jpeg(os.path.join(HERE, "LogoOrvane.jpg"), big)
    write_png(os.path.join(HERE, "Orvane-icon-335.png"), big)
    for s in (240, 120, 48):
        write_png(os.path.join(HERE, "Orvane-icon-%d.png" % s), draw(s, 4))
