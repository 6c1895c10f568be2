#!/usr/bin/env python3
"""Draws the host program's icon and writes it as a Windows .ico file with two 16-colour
pictures, 32 x 32 and 16 x 16: a rounded navy tile with a ring, a play triangle and spectrum
bars (the program shows movies, camera pictures and the music's spectrum).

usage: draw_icon.py OUT.ico
"""
import struct
import sys

# The 16 standard colours, in the order of the 4-bit palette.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, TEAL, SILVER, LIME, YELLOW, BLUE, AQUA, WHITE = 0, 4, 6, 7, 10, 11, 12, 14, 15
CLEAR = None


def draw(n):
    """An n x n picture (n = 32 or 16), rows top first, None where transparent."""
    s = n / 32.0
    px = [[CLEAR] * n for _ in range(n)]
    r = 6 * s  # corner radius of the tile
    for y in range(n):
        for x in range(n):
            cx = min(max(x + 0.5, r), n - r)
            cy = min(max(y + 0.5, r), n - r)
            d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
            if d <= r - 1:
                px[y][x] = NAVY if y < n * 0.55 else BLUE if y < n * 0.8 else NAVY
            elif d <= r:
                px[y][x] = BLACK
    # Ring around the play triangle.
    ox, oy, ring = n / 2, 13 * s, 9 * s
    width = 2.2 if n == 32 else 1.3
    for y in range(n):
        for x in range(n):
            d = ((x + 0.5 - ox) ** 2 + (y + 0.5 - oy) ** 2) ** 0.5
            if abs(d - ring) <= width / 2:
                px[y][x] = YELLOW
    # Play triangle, pointing right.
    left, right = ox - 3.5 * s, ox + 5 * s
    for y in range(n):
        for x in range(n):
            fx, fy = x + 0.5, y + 0.5
            if left <= fx <= right:
                half = 5 * s * (right - fx) / (right - left)
                if abs(fy - oy) <= half:
                    px[y][x] = WHITE
    # Spectrum bars along the bottom.
    heights = [2, 4, 3, 5, 3, 2] if n == 32 else [1, 2, 2, 1]
    bar_w = 2 if n == 32 else 1
    gap = 1
    total = len(heights) * bar_w + (len(heights) - 1) * gap
    x0 = (n - total) // 2
    base = n - int(3 * s) - 1
    for i, h in enumerate(heights):
        for dx in range(bar_w):
            for dy in range(h):
                px[base - dy][x0 + i * (bar_w + gap) + dx] = LIME if dy < h - 1 else AQUA
    return px


def dib(px):
    """BITMAPINFOHEADER (height doubled for the mask), palette, 4-bit XOR rows and the 1-bit AND
    mask, both bottom row first and padded to 4 bytes."""
    n = len(px)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    xor = b""
    mask = b""
    for row in reversed(px):
        bits = bytearray()
        for x in range(0, n, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            bits.append((hi << 4) | lo)
        xor += bytes(bits) + b"\0" * ((4 - len(bits) % 4) % 4)
        m = bytearray((n + 7) // 8)
        for x in range(n):
            if row[x] is None:
                m[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(m) + b"\0" * ((4 - len(m) % 4) % 4)
    return header + palette + xor + mask


def main():
    images = [dib(draw(32)), dib(draw(16))]
    sizes = [32, 16]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
