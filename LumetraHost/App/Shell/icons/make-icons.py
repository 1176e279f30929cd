#!/usr/bin/env python3
"""Draws the two tray icons as 64x64 RGBA PNGs (standard library only): a monitor, and a dot
between radio waves. Run from this folder; the PNGs are committed beside it."""
import math, struct, zlib

SIZE = 64
SS = 4  # supersampling per axis, for smooth edges

def png(name, inside):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    if inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                        hits += 1
            a = round(255 * hits / (SS * SS))
            row += bytes([40, 44, 52, a])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(name, "wb").write(data)

def rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def display(x, y):
    outer = rounded_rect(x, y, 6, 10, 58, 46, 4)
    inner = rounded_rect(x, y, 11, 15, 53, 41, 1)
    neck = 29 <= x <= 35 and 46 <= y <= 53
    foot = rounded_rect(x, y, 20, 52, 44, 56, 2)
    return (outer and not inner) or neck or foot

def radiowaves(x, y):
    cx, cy = 32, 32
    d = math.hypot(x - cx, y - cy)
    if d <= 6:
        return True
    angle = abs(math.degrees(math.atan2(y - cy, x - cx)))
    side = angle <= 40 or angle >= 140
    return side and (13 <= d <= 17 or 22 <= d <= 26)

png("display.png", display)
png("dot.radiowaves.left.and.right.png", radiowaves)
