#!/usr/bin/env python3
"""Draws the application mark (the window icon of src/context/app_config.cpp: a rounded teal square with a light
"T") as PNG files of the sizes given, for the hicolor icon theme: make_icons.py <folder> <size>...; writes
<folder>/<size>x<size>.png. Standard library only."""
import os
import struct
import sys
import zlib

TEAL = (0x12, 0x7A, 0x72, 0xFF)
LIGHT = (0xF4, 0xF7, 0xF6, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(x, y):
    """The mark on its 32-unit grid at the point (x, y), both in [0, 32)."""
    n = 32
    cx = 6 - x if x < 6 else (x - (n - 7) if x > n - 7 else 0)
    cy = 6 - y if y < 6 else (y - (n - 7) if y > n - 7 else 0)
    if cx * cx + cy * cy > 36:
        return CLEAR
    bar = 7 <= y < 11 and 7 <= x < 25
    stem = 14 <= x < 18 and 7 <= y < 26
    return LIGHT if bar or stem else TEAL


def png(size):
    rows = []
    for py in range(size):
        row = bytearray(b"\0")
        for px in range(size):
            # The centre of the output pixel on the 32-unit grid.
            row += bytes(pixel((px + 0.5) * 32 / size, (py + 0.5) * 32 / size))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) +
            chunk(b"IEND", b""))


def main(folder, *sizes):
    os.makedirs(folder, exist_ok=True)
    for size in map(int, sizes):
        path = os.path.join(folder, f"{size}x{size}.png")
        with open(path + ".tmp", "wb") as f:
            f.write(png(size))
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main(*sys.argv[1:])
