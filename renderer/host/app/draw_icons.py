#!/usr/bin/env python3
"""Draws the renderer's device icons: a rounded tile with a ring and three level bars.

Usage: draw_icons.py <output folder> <size>... ; writes Orvane-icon-<size>.png (RGBA) for
each size. Pure Python with zlib, so the build needs nothing but python3.
"""
import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 3
TOP = (24, 44, 78)      # tile gradient, top
BOTTOM = (20, 110, 140)  # tile gradient, bottom
WHITE = (255, 255, 255)
ACCENT = (255, 196, 87)


def rounded_square(x, y, radius):
    # Inside the unit square with corners rounded to `radius`.
    if x < 0 or y < 0 or x > 1 or y > 1:
        return False
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def capsule(x, y, cx, top, bottom, half_width):
    # A vertical bar with round ends, from `top` to `bottom` (y grows downwards).
    py = min(max(y, top), bottom)
    return (x - cx) ** 2 + (y - py) ** 2 <= half_width * half_width


def colour_at(x, y):
    """The colour (r, g, b, a) of the picture at (x, y) in the unit square."""
    if not rounded_square(x, y, 0.2):
        return (0, 0, 0, 0)
    t = y
    tile = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
    r = math.hypot(x - 0.5, y - 0.5)
    if 0.30 <= r <= 0.36:
        return WHITE + (255,)
    bars = ((0.38, 0.40, 0.60), (0.50, 0.30, 0.70), (0.62, 0.36, 0.64))
    for i, (cx, top, bottom) in enumerate(bars):
        if capsule(x, y, cx, top, bottom, 0.035):
            return (ACCENT if i == 1 else WHITE) + (255,)
    return tile + (255,)


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    w = a / 255.0
                    acc[0] += r * w
                    acc[1] += g * w
                    acc[2] += b * w
                    acc[3] += a
            alpha = acc[3] / (n * n)
            cover = alpha / 255.0 * n * n
            if cover > 0:
                pixel = [round(acc[i] / cover) for i in range(3)]
            else:
                pixel = [0, 0, 0]
            row += bytes(min(255, max(0, v)) for v in pixel + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) +
            chunk(b"IEND", b""))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: draw_icons.py <output folder> <size>...")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for size in sys.argv[2:]:
        write_png(os.path.join(folder, "Orvane-icon-%d.png" % int(size)), int(size))


if __name__ == "__main__":
    main()
