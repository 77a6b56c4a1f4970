"""Payloads written by hand, for the cases the builder will not make.

The builder never writes a corrupt stream, so these cases spell the payload
out here: the marker, file records (type 1, name length, name with its zero,
packed length, packed bytes, unpacked length), the end record, every integer
a little-endian u32. Streams here use literals only, which is all a test of
the container needs from the packed format.
"""

import struct

MARKER = b"\0" + b"bmiZ"
RECORD_END = 0
RECORD_FILE = 1

# A packed stream of the end symbol alone: an empty file.
EMPTY_STREAM = b"\x00"
# The 8-bit code 199 is symbol 287, which no valid stream holds.
CORRUPT_STREAM = b"\xC7"


class BitWriter:
    """Fields most significant bit first, bytes filled from their top bit."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits.extend((value >> shift) & 1 for shift in range(count - 1, -1, -1))

    def bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(
            int("".join(map(str, padded[index:index + 8])), 2)
            for index in range(0, len(padded), 8))


def literal_stream(content):
    """The packed stream of `content` as literals and the end symbol."""
    writer = BitWriter()
    for byte in content:
        if byte < 144:
            writer.put(48 + byte, 8)           # literals 0-143: 8-bit codes from 48
        else:
            writer.put(400 + byte - 144, 9)    # literals 144-255: 9-bit codes from 400
    writer.put(0, 7)                           # end symbol 256: 7-bit code 0
    return writer.bytes()


def file_record(name, packed, unpacked_length):
    encoded = name.encode() + b"\0"
    return (struct.pack("<II", RECORD_FILE, len(encoded)) + encoded +
            struct.pack("<I", len(packed)) + packed +
            struct.pack("<I", unpacked_length))


def payload(records):
    """The marker, the given file records and the end record."""
    return MARKER + b"".join(records) + struct.pack("<I", RECORD_END)
