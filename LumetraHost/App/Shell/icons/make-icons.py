#!/usr/bin/env python3
"""Draws the two tray icons as 64x64 RGBA PNGs (standard library only): a monitor, and a dot
between radio waves, dark with a white halo around the shape, so the icon shows on light and
dark bars alike. Run from this folder; the PNGs are committed beside it."""
import math, struct, zlib

SIZE = 64
SS = 4  # supersampling per axis, for smooth edges

GLYPH = (40, 44, 52)
HALO = (255, 255, 255)
HALO_WIDTH = 4.5  # at 64 px: a pixel or more at the sizes bars draw icons (16 to 24 px)

def png(name, inside):
    n = SIZE * SS
    glyph = [[inside((x + 0.5) / SS, (y + 0.5) / SS) for x in range(n)] for y in range(n)]
    # The halo: the glyph grown by HALO_WIDTH, sampled along rays.
    reach = HALO_WIDTH * SS
    offsets = set()
    for step in range(1, int(reach) + 1):
        r = min(step, reach)
        for k in range(32):
            a = 2 * math.pi * k / 32
            offsets.add((round(r * math.cos(a)), round(r * math.sin(a))))
    near = [[False] * n for _ in range(n)]
    for y in range(n):
        for x in range(n):
            if not glyph[y][x]:
                continue
            for dx, dy in offsets:
                u, v = x + dx, y + dy
                if 0 <= u < n and 0 <= v < n:
                    near[v][u] = True
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            dark = light = 0
            for sy in range(SS):
                for sx in range(SS):
                    u, v = x * SS + sx, y * SS + sy
                    if glyph[v][u]:
                        dark += 1
                    elif near[v][u]:
                        light += 1
            total = dark + light
            colour = [round((g * dark + h * light) / total) if total else 0 for g, h in zip(GLYPH, HALO)]
            row += bytes(colour + [round(255 * total / (SS * SS))])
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
