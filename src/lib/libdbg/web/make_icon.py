#!/usr/bin/env python3
"""Writes favicon.png, the console's 256x256 icon: a terminal prompt on a
dark rounded square. Run by hand when the picture changes; the build embeds
the file as it is."""
import os
import struct
import sys
import zlib

N = 256
PALETTE = [(0, 0, 0), (0x1e, 0x25, 0x2e), (0x3c, 0xd0, 0x70), (0xe6, 0xe6, 0xe6)]


def pixel(x, y):
    r, m = 40, 8  # corner radius, margin
    cx = min(max(x, m + r), N - 1 - m - r)
    cy = min(max(y, m + r), N - 1 - m - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r or not (m <= x < N - m and m <= y < N - m):
        return 0
    # ">": two strokes meeting at (120, 128)
    for sx in range(60, 121):
        dy = (sx - 60) * 60 // 60
        if abs(x - sx) <= 12 and (abs(y - (68 + dy)) <= 12 or abs(y - (188 - dy)) <= 12):
            return 2
    if 136 <= x <= 200 and 176 <= y <= 196:  # the cursor
        return 3
    return 1


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


rows = b"".join(b"\0" + bytes(pixel(x, y) for x in range(N)) for y in range(N))
png = (b"\x89PNG\r\n\x1a\n"
       + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 3, 0, 0, 0))
       + chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
       + chunk(b"tRNS", b"\0")
       + chunk(b"IDAT", zlib.compress(rows, 9))
       + chunk(b"IEND", b""))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "favicon.png")
with open(out, "wb") as f:
    f.write(png)
