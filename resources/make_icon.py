#!/usr/bin/env python3
"""Draws the patch's icon and writes it as a Windows .ico file.

    make_icon.py OUTPUT.ico

The icon holds two images of 16 colours (4 bits per pixel): 32x32 and 16x16,
both a blue shield with a gold rim and a white letter Q. Every pixel is
computed here from the shape's geometry, so the file is the same byte for
byte on every run; resources/quorrin.ico is this script's output, kept in the
tree so that a build needs no Python.
"""

import math
import struct
import sys

# The classic 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, NAVY, OLIVE, YELLOW, BLUE, WHITE = 0, 4, 3, 11, 12, 15

# The shape in unit coordinates: x and y from 0 to 1, y growing downwards.
SHIELD_TOP, SHIELD_SHOULDER, SHIELD_TIP = 0.06, 0.50, 0.97
SHIELD_HALF_WIDTH = 0.42


def shield_half_width(y):
    """Half the shield's width at height y; 0 outside the shield."""
    if y < SHIELD_TOP or y > SHIELD_TIP:
        return 0.0
    if y <= SHIELD_SHOULDER:
        return SHIELD_HALF_WIDTH
    # Below the shoulder the sides curve in to the tip along a quarter ellipse.
    t = (y - SHIELD_SHOULDER) / (SHIELD_TIP - SHIELD_SHOULDER)
    return SHIELD_HALF_WIDTH * math.sqrt(max(0.0, 1.0 - t * t))


def inside_shield(x, y, inset):
    """True when (x, y) lies in the shield shrunk by `inset` on every side."""
    half = shield_half_width(y + inset if y > SHIELD_SHOULDER else y - inset)
    if y < SHIELD_TOP + inset:
        return False
    return abs(x - 0.5) <= half - inset


def on_letter_q(x, y, pixel):
    """The letter: a ring centred on the shield's upper body, and a tail."""
    cx, cy, radius = 0.5, 0.44, 0.21
    stroke = max(0.075, 1.1 * pixel)
    distance = math.hypot(x - cx, y - cy)
    if abs(distance - radius) <= stroke / 2:
        return True
    # The tail runs from inside the ring down to the right, across its rim.
    tx, ty = x - (cx + 0.06), y - (cy + 0.08)
    along = (tx + ty) / math.sqrt(2)
    across = (tx - ty) / math.sqrt(2)
    return 0.0 <= along <= 0.26 and abs(across) <= stroke / 2


def draw(size):
    """Returns (colour rows, mask rows), top row first; mask 1 = transparent."""
    pixel = 1.0 / size
    rim = max(1.5 * pixel, 0.07)
    colours, masks = [], []
    for row in range(size):
        y = (row + 0.5) * pixel
        colour_row, mask_row = [], []
        for column in range(size):
            x = (column + 0.5) * pixel
            if not inside_shield(x, y, 0.0):
                colour_row.append(BLACK)
                mask_row.append(1)
                continue
            if not inside_shield(x, y, rim):
                colour = YELLOW if x <= 0.5 else OLIVE  # lit from the left
            elif on_letter_q(x, y, pixel):
                colour = WHITE
            else:
                colour = BLUE if x <= 0.5 else NAVY
            colour_row.append(colour)
            mask_row.append(0)
        colours.append(colour_row)
        masks.append(mask_row)
    return colours, masks


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def dib(size):
    """A 4-bit device-independent bitmap as an icon stores it: the header's
    height counts the colour image and the mask together, rows go bottom up,
    and each row is padded to four bytes."""
    colours, masks = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    colour_bits = b""
    for row in reversed(colours):
        colour_bits += padded(bytes(hi << 4 | lo for hi, lo in zip(row[0::2], row[1::2])))
    mask_bits = b""
    for row in reversed(masks):
        packed = bytearray((size + 7) // 8)
        for column, transparent in enumerate(row):
            if transparent:
                packed[column // 8] |= 0x80 >> (column % 8)
        mask_bits += padded(bytes(packed))
    return header + palette + colour_bits + mask_bits


def icon_file(sizes):
    images = [dib(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.ico\n")
        return 2
    with open(argv[1], "wb") as output:
        output.write(icon_file([32, 16]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
