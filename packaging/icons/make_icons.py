#!/usr/bin/env python3
"""Draws the application icon: an accent pill with a waveform on a dark, opaque square.

Writes tavrine-256.png (the default window icon and the desktop icon). Run it again after
changing the drawing; the PNG is committed.
"""
import struct
import zlib

SIZE = 256
BG = (15, 15, 15)
ACCENT = (94, 106, 210)
WHITE = (255, 255, 255)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    colour = BG
    if inside_round_rect(px, py, 28, 84, 228, 172, 44):
        colour = ACCENT
    bars = [(78, 22), (103, 40), (128, 56), (153, 40), (178, 22)]
    for bx, half in bars:
        if inside_round_rect(px, py, bx - 7, 128 - half, bx + 7, 128 + half, 7):
            colour = WHITE
    return colour


def png(width, height, rows):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


rows = [[pixel(x, y) + (255,) for x in range(SIZE)] for y in range(SIZE)]
with open("tavrine-256.png", "wb") as f:
    f.write(png(SIZE, SIZE, rows))
