#!/usr/bin/env python3
"""Draws the tray glyph: the accent pill with a waveform on a transparent ground, 44 x 44.

Linux panels do not tint a template image, so the glyph carries its own colours and reads on
light and dark panels alike. Writes tavrine-tray-44.png; run it again after changing the
drawing; the PNG is committed.
"""
import struct
import zlib

SIZE = 44
ACCENT = (94, 106, 210, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)
SAMPLES = 4  # per axis, for smooth edges


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    bars = [(13, 4), (17.5, 7), (22, 10), (26.5, 7), (31, 4)]
    for bx, half in bars:
        if inside_round_rect(x, y, bx - 1.25, 22 - half, bx + 1.25, 22 + half, 1.25):
            return WHITE
    if inside_round_rect(x, y, 4, 12, 40, 32, 10):
        return ACCENT
    return CLEAR


def pixel(x, y):
    acc = [0, 0, 0, 0]
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            c = colour_at(x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES)
            for k in range(3):
                acc[k] += c[k] * c[3]
            acc[3] += c[3]
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return CLEAR
    return tuple(round(acc[k] / acc[3]) for k in range(3)) + (round(alpha),)


def png(width, height, rows):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
with open("tavrine-tray-44.png", "wb") as f:
    f.write(png(SIZE, SIZE, rows))
