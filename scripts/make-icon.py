#!/usr/bin/env python3
"""Draws the tray icon, media/images/icons/pelnor_edit_icon.ico: a blue rounded square holding
a white page with a pencil stroke, at 16, 32 and 48 pixels (32-bit images)."""
import struct
import sys


def pixel(x, y, n):
    """BGRA of one pixel of the n x n image; (0, 0) is the top left corner."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18  # corner radius of the square
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    if 0.28 <= u <= 0.72 and 0.2 <= v <= 0.8:  # the page
        if abs((u - 0.32) - (0.72 - v)) < 0.07 and 0.34 <= u <= 0.66:  # the pencil stroke
            return (0x2f, 0x7b, 0xe0, 0xff)
        return (0xff, 0xff, 0xff, 0xff)
    return (0xc8, 0x6a, 0x1e, 0xff)  # blue (BGR order)


def image(n):
    rows = []
    for y in range(n - 1, -1, -1):  # bottom-up rows
        rows.append(b"".join(bytes(pixel(x, y, n)) for x in range(n)))
    xor = b"".join(rows)
    mask_row = ((n + 31) // 32) * 4
    andmask = b"\0" * (mask_row * n)  # transparency comes from the alpha channel
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0)
    return header + xor + andmask


def main(out):
    sizes = [16, 32, 48]
    images = [image(n) for n in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "media/images/icons/pelnor_edit_icon.ico")
