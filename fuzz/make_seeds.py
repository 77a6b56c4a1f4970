#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

    fuzz/make_seeds.py

Every seed is a small fixture of the unit tests, laid out for its target's
input format (see the comment at the top of each fuzz/<target>.cpp). Inputs
that a fuzz run found are not made here: they are kept in the corpus as they
were found, under names starting with "found-".
"""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Bits:
    """Packed-stream fields, most significant bit first.

    The codes follow codec/fixed_code.h, which Python cannot include: literals
    0 to 143 are the 8-bit codes 48 to 191, literals 144 to 255 the 9-bit codes
    400 to 511, symbols 256 to 279 the 7-bit codes 0 to 23 and symbols 280 to
    287 the 8-bit codes 192 to 199. match() takes the extra bits as given."""

    def __init__(self):
        self.out = bytearray()
        self.used = 0

    def put(self, value, count):
        for bit in range(count - 1, -1, -1):
            if self.used == 0:
                self.out.append(0)
            if (value >> bit) & 1:
                self.out[-1] |= 0x80 >> self.used
            self.used = (self.used + 1) % 8

    def literal(self, byte):
        if byte < 144:
            self.put(48 + byte, 8)
        else:
            self.put(400 + byte - 144, 9)

    def match(self, symbol, extra, extra_bits, distance_code, distance_extra, distance_bits):
        if symbol < 280:
            self.put(symbol - 256, 7)
        else:
            self.put(symbol - 280 + 192, 8)
        self.put(extra, extra_bits)
        self.put(distance_code, 5)
        self.put(distance_extra, distance_bits)

    def end(self):
        self.put(0, 7)
        return bytes(self.out)


def literal_stream(content):
    bits = Bits()
    for byte in content:
        bits.literal(byte)
    return bits.end()


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def write(target, name, data):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def decoder_seeds():
    def seed(name, output_length, stream):
        write("fuzz_decoder", name, struct.pack("<I", output_length)[:3] + stream)

    seed("end-alone", 0, b"\x00")
    seed("literal-0", 1, b"\x30\x00")
    seed("literal-144", 1, b"\xc8\x00")
    seed("literal-255", 1, b"\xff\x80")
    seed("symbol-287", 4, b"\xc7")
    seed("no-end-symbol", 4, b"\x30")
    seed("match-before-output", 8, b"\x02\x00")
    # x, y, then length 5 at distance 2: xyxyx
    bits = Bits()
    bits.literal(ord("x"))
    bits.literal(ord("y"))
    bits.match(259, 0, 0, 1, 0, 0)
    seed("overlapping-match", 7, bits.end())
    # a run: one byte, then symbol 285 (258) at distance 1, and 284 + 31
    bits = Bits()
    bits.literal(ord("q"))
    bits.match(285, 0, 0, 0, 0, 0)
    bits.match(284, 31, 5, 0, 0, 0)
    seed("runs-of-258", 517, bits.end())
    # distance code 30 has no meaning
    bits = Bits()
    bits.literal(1)
    bits.match(257, 0, 0, 30, 0, 0)
    seed("distance-code-30", 16, bits.end())
    # a match one byte longer than the area
    bits = Bits()
    bits.literal(7)
    bits.match(260, 0, 0, 0, 0, 0)
    seed("match-past-area", 6, bits.end())
    # length 12 (symbol 265, extra 1) at distance code 24 with its 11 extra
    # bits 0: distance 4,097, after 4,100 literal bytes
    bits = Bits()
    for i in range(4100):
        bits.literal((i * 7) % 256)
    bits.match(265, 1, 1, 24, 0, 11)
    seed("distance-4097", 4112, bits.end())
    seed("text", 64, literal_stream(b"Quorrin 1.11 fpan.s data\\s\\fpan.s"))


def content_hash(data):
    """common::contentHash: the 64-bit hash a delta record names files by."""
    p1, p2, p3, p4, p5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                          0x27D4EB2F165667C5)
    mask = (1 << 64) - 1

    def rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & mask

    def round_(acc, lane):
        return (rotl((acc + lane * p2) & mask, 31) * p1) & mask

    def merge(acc, value):
        return (((acc ^ round_(0, value)) * p1) + p4) & mask

    length, at = len(data), 0
    if length >= 32:
        lanes = [(p1 + p2) & mask, p2, 0, (-p1) & mask]
        while at + 32 <= length:
            for i in range(4):
                lanes[i] = round_(lanes[i], struct.unpack_from("<Q", data, at + 8 * i)[0])
            at += 32
        h = (rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18)) & mask
        for lane in lanes:
            h = merge(h, lane)
    else:
        h = p5
    h = (h + length) & mask
    while at + 8 <= length:
        h = ((rotl(h ^ round_(0, struct.unpack_from("<Q", data, at)[0]), 27) * p1) + p4) & mask
        at += 8
    if at + 4 <= length:
        h = ((rotl(h ^ ((struct.unpack_from("<I", data, at)[0] * p1) & mask), 23) * p2) + p3) & mask
        at += 4
    while at < length:
        h = (rotl(h ^ ((data[at] * p5) & mask), 11) * p1) & mask
        at += 1
    h = ((h ^ (h >> 33)) * p2) & mask
    h = ((h ^ (h >> 29)) * p3) & mask
    return h ^ (h >> 32)


def payload_seeds():
    marker = b"\x00bmiZ"

    def delta_record(name, new, forms):
        """forms: (kind, base, stored bytes); a whole form's base is None."""
        name_bytes = name.encode() + b"\0"
        h = content_hash(new)
        out = u32(2) + u32(len(name_bytes)) + name_bytes + u32(len(new)) + u32(h) + u32(h >> 32) + u32(len(forms))
        for kind, base, stored in forms:
            base_hash = content_hash(base) if base is not None else 0
            out += u32(kind) + u32(len(base or b"")) + u32(base_hash) + u32(base_hash >> 32) + u32(len(stored))
        return out + b"".join(stored for _, _, stored in forms)

    def record(name, content, unpacked=None, stream=None):
        packed = stream if stream is not None else literal_stream(content)
        name_bytes = name.encode() + b"\0"
        return (u32(1) + u32(len(name_bytes)) + name_bytes + u32(len(packed)) + packed +
                u32(len(content) if unpacked is None else unpacked))

    three = (record("Quorrin.exe", b"MZ new exe") + record("data\\s\\fpan.s", b"\x30\x4e\x01\x00\x00\x00") +
             record("data\\ui\\driverconfig.txt", b"vsync 0\r\n"))
    write("fuzz_payload", "end-only", marker + u32(0))
    write("fuzz_payload", "three-files", marker + three + u32(0))
    write("fuzz_payload", "marker-only", marker)
    write("fuzz_payload", "no-end-record", marker + record("readme.txt", b"new"))
    write("fuzz_payload", "type-3", marker + record("a.txt", b"alpha") + u32(3))
    # The fuzz target's installed Quorrin.exe, and a new one coded against it.
    installed, new = b"MZ\x00\x01\x02\x03", b"MZ\x00\x01\x02\x03 new"
    coder = DeltaCoder(installed, len(new))
    coder.rep_match(len(installed))
    for byte in b" new":
        coder.literal(byte)
    write("fuzz_payload", "delta-form",
          marker + delta_record("Quorrin.exe", new, [(1, installed, coder.end())]) + u32(0))
    write("fuzz_payload", "delta-whole-form",
          marker + delta_record("Quorrin.exe", new, [(1, b"another", b"QDLT"), (0, None, literal_stream(new))]) +
          u32(0))
    write("fuzz_payload", "one-byte-short", marker + record("a.txt", b"alpha", unpacked=6) + u32(0))
    write("fuzz_payload", "corrupt-stream", marker + record("a.txt", b"", unpacked=4, stream=b"\xc7") + u32(0))
    write("fuzz_payload", "name-up-a-level", marker + record("..\\outside.txt", b"x") + u32(0))
    write("fuzz_payload", "empty-file", marker + record("data\\new.txt", b"") + u32(0))
    write("fuzz_payload", "two-zeros-before-marker", b"\x00" + marker + record("a.txt", b"z") + u32(0))


def timer(targets):
    out = u16(len(targets))
    for i, target in enumerate(targets):
        out += bytes(0xA0 + k + i for k in range(9)) + u32(target) + bytes(0xB0 + k for k in range(3))
    return out


def opscript(name=b"fpan.s", position=1, labels=(), version=0x0001000B, carries=True, second=b"main"):
    out = name + b"\0" + u32(position) + second + b"\0" + bytes(0x90 + k for k in range(9))
    if carries:
        out += u32(len(labels)) + b"".join(u32(label) for label in labels) + u32(version)
    return out


def jump(label):
    return b"\x4e" + u32(label)


def opimap(text, bytecode, after=b""):
    return u32(len(text) + 1 + 2 + len(bytecode)) + text + b"\0" + b"\xc1\xc2" + bytecode + after


def opfpan(text, bytecode, final=0x7F):
    return bytes(range(0xD0, 0xD8)) + text + b"\0" + bytes(range(0xE0, 0xE6)) + bytecode + bytes([final])


def chatprompt(text, bytecode):
    return text + b"\0" + bytecode


def block(tag, body):
    return bytes([tag]) + u32(len(body)) + body


def op_block(subtype, data):
    return block(ord("h"), bytes([subtype]) + data)


def savegame_seeds():
    # The first byte chooses the measured fpan.s: 0 none, 1 the 1.00 size,
    # 2 the 1.01 size, 3 the 1.11 size.
    bytecode = jump(19236) + b"\x30" + b"\x34" + bytes(11) + u32(36591) + u32(88361) + b"\x43"
    body = (block(ord("s"), timer([19236, 36600])) + block(ord("c"), b"camera") +
            op_block(ord("5"), opscript(position=19236, labels=(1, 36591), version=0x00010000)) +
            op_block(ord("3"), opimap(b"map", bytecode, b"\xee")) +
            op_block(ord("4"), opfpan(b"fpan", bytecode)) +
            op_block(ord("6"), chatprompt(b"chat", bytecode)) + block(ord("x"), b""))
    write("fuzz_savegame", "every-block-1.00", b"\x01" + body)
    write("fuzz_savegame", "unversioned-1.01", b"\x02" + block(ord("s"), timer([88283])) +
          op_block(ord("5"), opscript(position=88283, carries=False)) + op_block(ord("6"), chatprompt(b"c", jump(209638))))
    write("fuzz_savegame", "up-to-date", b"\x03" + op_block(ord("5"), opscript(carries=False)) +
          op_block(ord("4"), opfpan(b"f", jump(5))))
    write("fuzz_savegame", "version-1.05", b"\x00" + op_block(ord("5"), opscript(version=0x00010005)))
    write("fuzz_savegame", "timer-block-alone", b"\x00" + block(ord("s"), timer([1, 2])))
    write("fuzz_savegame", "other-tags-only", b"\x00" + block(ord("a"), b"abc") + block(ord("b"), b""))
    write("fuzz_savegame", "name-without-zero", b"\x01" + op_block(ord("5"), b"fpan.s"))
    write("fuzz_savegame", "cut-inside-block", b"\x01" + block(ord("s"), timer([1]))[:-3])
    write("fuzz_savegame", "op-block-length-0", b"\x01" + b"h" + u32(0))
    write("fuzz_savegame", "empty", b"\x01")


def opscript_seeds():
    def seed(name, flags, timer_data, data):
        write("fuzz_opscript", name, bytes([flags]) + u16(len(timer_data)) + timer_data + data)

    seed("labels-1.00", 0x01, timer([19236, 36600]), opscript(position=19236, labels=(1, 36591), version=0x00010000))
    seed("unversioned-1.01", 0x02, timer([88283]), opscript(position=88283, carries=False))
    seed("up-to-date-by-size", 0x03, b"", opscript(carries=False))
    seed("version-1.01", 0x00, timer([209638]), opscript(position=209638, labels=(88280,), version=0x00010001))
    seed("wrong-script", 0x01, b"", opscript(name=b"other.s", version=0x00010000))
    seed("second-block", 0x10 | 0x04, timer([5]), opscript(version=0x00010001))
    seed("negative-count", 0x01, b"", opscript(carries=False) + u32(0xFFFFFFFF) + u32(0x00010000))
    seed("timer-entries-outside", 0x01, u16(9) + bytes(20), opscript(version=0x00010000))


def bytecode_block_seeds():
    # First byte: low nibble subtype (0 opimap, 1 opfpan, 2 opchatprompt),
    # high nibble the record in force (0: none, 1: record 0, 2: record 1).
    code = jump(19236) + b"\x33" + bytes(9) + u32(36591) + b"\xcd" + bytes(9) + b"s\0" + bytes(4) + u32(88361)
    write("fuzz_bytecode_block", "opimap", bytes([0x10]) + opimap(b"map", code, b"\x01\x02"))
    write("fuzz_bytecode_block", "opfpan", bytes([0x11]) + opfpan(b"fpan", code))
    write("fuzz_bytecode_block", "opchatprompt", bytes([0x22]) + chatprompt(b"chat", code))
    write("fuzz_bytecode_block", "opchatprompt-empty", bytes([0x12]) + chatprompt(b"chat", b""))
    write("fuzz_bytecode_block", "opimap-size-too-large", bytes([0x10]) + u32(1000) + b"m\0\xc1\xc2" + code)
    write("fuzz_bytecode_block", "no-patch", bytes([0x00]) + opimap(b"map", code))


def patchscript_seeds():
    # Every listed opcode once, strings empty or short, labels with values
    # that move under record 0.
    def label():
        return u32(19236)

    every = (b"\x0a" + bytes(10) + b"\x0b" + bytes(10) + b"\x30" +
             b"\x33" + bytes(9) + label() + b"\x34" + bytes(11) + label() + label() + b"\x36" + bytes(6) +
             b"\x3d" + bytes(13) + label() + bytes(3) + b"ab\0" + b"\x3e" + bytes(15) + label() + label() + bytes(3) + b"\0" +
             b"\x40hi\0" + b"\x42\0" + b"\x43" + b"\x44" + bytes(4) + b"\x45x\0" + bytes(4) + b"\x46" + bytes(2) +
             b"\x47" + bytes(12) + label() + b"\x48" + bytes(6) + b"\x49" + bytes(12) + b"\x4a" + b"\x4c" + bytes(8) +
             b"\x4e" + label() + b"\x8c" + bytes(4) + b"\x8d" + bytes(4) + b"\x8e" + bytes(4) + b"\x92" + bytes(2) +
             b"\xaa\0" + b"\xab" + label() + b"s\0" + b"\xac" + bytes(12) + b"\xbe" + bytes(17) + label() +
             b"\xbf" + bytes(13) + label() + b"\xc0" + bytes(21) + label() + b"\xcd" + bytes(9) + b"\0" + bytes(4) + label() +
             b"\xce" + bytes(8) + b"t\0" + bytes(2))
    write("fuzz_patchscript", "every-opcode", b"\x00" + every)
    write("fuzz_patchscript", "every-opcode-1.01", b"\x01" + every)
    write("fuzz_patchscript", "unknown-bytes", b"\x00" + b"\x00\x01\xff" + jump(1))
    write("fuzz_patchscript", "cut-label", b"\x00" + jump(19236)[:4])
    write("fuzz_patchscript", "string-without-zero", b"\x00" + b"\xcd" + bytes(9) + b"abc")
    write("fuzz_patchscript", "empty", b"\x00")


def roundtrip_seeds():
    write("fuzz_roundtrip", "empty", b"")
    write("fuzz_roundtrip", "text", b"The patch was applied successfully. The patch was applied.")
    write("fuzz_roundtrip", "run", b"z" * 600)
    write("fuzz_roundtrip", "short-period", b"abc" * 100 + b"abd" * 50)
    write("fuzz_roundtrip", "all-bytes", bytes(range(256)) * 2)


class DeltaCoder:
    """The delta stream's range coder and items, after codec/delta_format.h,
    for seeds coded item by item against the base of fuzz/fuzz_delta.cpp."""

    def __init__(self, base, new_length, history_log=10, flags=0):
        self.base = convert_branches(base) if flags & 1 else base
        self.header = (b"QDLT" + bytes([2, flags, history_log, 0]) + struct.pack("<Q", len(base)) +
                       struct.pack("<Q", new_length))
        self.low, self.range, self.cache, self.cache_size = 0, 0xFFFFFFFF, 0, 1
        self.out = bytearray()
        self.models = {}
        self.state = 0
        self.cursor = 0
        self.distance = 0
        self.output = bytearray()

    def shift_low(self):
        if (self.low & 0xFFFFFFFF) < 0xFF000000 or self.low >> 32:
            carry, temp = self.low >> 32, self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, key, b):
        p = self.models.get(key, 1024)
        bound = (self.range >> 11) * p
        if b == 0:
            self.range = bound
            p += (2048 - p) >> 5
        else:
            self.low += bound
            self.range -= bound
            p -= p >> 5
        self.models[key] = p
        if self.range < 1 << 24:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.shift_low()

    def direct(self, b):
        self.range >>= 1
        if b:
            self.low += self.range
        if self.range < 1 << 24:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.shift_low()

    def tree(self, key, bits, value, offset=0):
        m = 1
        for i in range(bits - 1, -1, -1):
            b = (value >> i) & 1
            self.bit((key, offset + m), b)
            m = (m << 1) | b

    def number(self, key, value):
        n = value + 1
        slot = n.bit_length() - 1
        self.tree(key, 6, slot)
        if slot == 0:
            return
        if slot < 10:
            self.tree(key, slot, n & ((1 << slot) - 1), 64 + (1 << slot) - 1)
            return
        for i in range(slot - 1, 3, -1):
            self.direct((n >> i) & 1)
        self.tree(key, 4, n & 15, 64 + 1024)

    def literal(self, byte):
        self.bit(("isMatch", self.state, len(self.output) & 3), 0)
        if self.cursor < len(self.base):
            self.bit(("isDelta", self.state), 0)
        if self.state in (4, 5):
            match_byte, context, same = self.output[-self.distance], 1, True
            for i in range(7, -1, -1):
                match_bit, b = (match_byte >> i) & 1, (byte >> i) & 1
                self.bit(("matched", ((1 + match_bit) << 8) + context if same else context), b)
                context = (context << 1) | b
                same = same and b == match_bit
        else:
            previous = self.output[-1] if self.output else 0
            self.tree(("literal", previous >> 5), 8, byte)
        self.state = 0
        self.cursor += 1
        self.output.append(byte)

    def delta_literal(self, difference):
        self.bit(("isMatch", self.state, len(self.output) & 3), 0)
        self.bit(("isDelta", self.state), 1)
        self.tree(("delta", 1 if self.state == 1 else 0), 8, difference)
        self.output.append((self.base[self.cursor] + difference) & 0xFF)
        self.state = 1
        self.cursor += 1

    def rep_match(self, length):
        self.bit(("isMatch", self.state, len(self.output) & 3), 1)
        self.bit(("isRep", self.state), 1)
        self.number("repLength", length - 1)
        self.output += self.base[self.cursor:self.cursor + length]
        self.cursor += length
        self.state = 2

    def base_match(self, position, length):
        self.bit(("isMatch", self.state, len(self.output) & 3), 1)
        self.bit(("isRep", self.state), 0)
        self.bit(("isBase", self.state), 1)
        self.number("baseLength", length - 4)
        offset = position - self.cursor
        self.number("baseOffset", offset << 1 if offset >= 0 else ((-(offset + 1)) << 1) | 1)
        self.output += self.base[position:position + length]
        self.cursor = position + length
        self.state = 3

    def output_match(self, distance, length):
        self.bit(("isMatch", self.state, len(self.output) & 3), 1)
        self.bit(("isRep", self.state), 0)
        self.bit(("isBase", self.state), 0)
        self.bit(("isOutputRep", self.state), 0)
        self.number("outputLength", length - 3)
        self.number("outputDistance", distance - 1)
        for _ in range(length):
            self.output.append(self.output[-distance])
        self.cursor += length
        self.distance = distance
        self.state = 4

    def output_rep_match(self, length):
        self.bit(("isMatch", self.state, len(self.output) & 3), 1)
        self.bit(("isRep", self.state), 0)
        self.bit(("isBase", self.state), 0)
        self.bit(("isOutputRep", self.state), 1)
        self.number("outputRepLength", length - 1)
        for _ in range(length):
            self.output.append(self.output[-self.distance])
        self.cursor += length
        self.state = 5

    def end(self):
        for _ in range(5):
            self.shift_low()
        return self.header + bytes(self.out)


def convert_branches(data, block=65536):
    """codec/delta_format.h's convertBranches over a whole file, toward absolute targets."""
    data = bytearray(data)
    i = 0
    while i < len(data):
        block_end = min((i // block + 1) * block, len(data))
        if data[i] != 0xE8 or i + 5 > block_end:
            i += 1
            continue
        i += 5
        if data[i - 1] not in (0, 0xFF):
            continue
        v = ((struct.unpack_from("<I", data, i - 4)[0] + i) & 0x1FFFFFF)
        if v & 0x1000000:
            v |= 0xFE000000
        struct.pack_into("<I", data, i - 4, v)
    return bytes(data)


def delta_base(selector):
    """fuzz/fuzz_delta.cpp's baseFor."""
    return bytes((i * 7 + i // 16) & 0xFF for i in range(selector * 4))


def delta_seeds():
    def seed(name, selector, feeding, items, new_length=None, history_log=10, flags=0):
        base = delta_base(selector)
        probe = DeltaCoder(base, 0, flags=flags)
        for item in items:
            getattr(probe, item[0])(*item[1:])
        coder = DeltaCoder(base, len(probe.output) if new_length is None else new_length, history_log, flags)
        for item in items:
            getattr(coder, item[0])(*item[1:])
        write("fuzz_delta", name, bytes([selector, feeding]) + coder.end())

    seed("empty-new-file", 10, 0x00, [])
    seed("literals-no-base", 0, 0x21, [("literal", b) for b in b"new file"])
    seed("every-item", 100, 0x35, [("rep_match", 40), ("delta_literal", 3), ("delta_literal", 0),
                                   ("rep_match", 20), ("base_match", 200, 30), ("literal", 0x41),
                                   ("output_match", 5, 12), ("base_match", 8, 300), ("rep_match", 1),
                                   ("literal", 0x42), ("output_rep_match", 9), ("literal", 0x43),
                                   ("output_match", 3, 3), ("literal", 0x44)])
    seed("long-rep-and-far-offset", 255, 0x7A, [("base_match", 1000, 20), ("base_match", 0, 1020),
                                                ("output_match", 1040, 600)], history_log=11)
    # The base of selector 255 holds E8 bytes; the output ends in a call
    # for the last window to wait for.
    seed("branches-converted", 255, 0x13, [("base_match", 30, 200), ("literal", 0xE8), ("output_match", 120, 40),
                                          ("rep_match", 300), ("literal", 0xE8), ("literal", 0x10),
                                          ("literal", 0x20), ("literal", 0), ("literal", 0xFF)], flags=1)
    seed("declares-one-more", 50, 0x10, [("rep_match", 100)], new_length=101)
    seed("match-past-base", 50, 0x00, [("base_match", 190, 4), ("rep_match", 20)], new_length=24)
    seed("output-rep-before-any-distance", 50, 0x00, [("literal", 1), ("output_rep_match", 1)], new_length=2)
    write("fuzz_delta", "header-only", bytes([3, 0]) + DeltaCoder(delta_base(3), 5).header)


decoder_seeds()
delta_seeds()
payload_seeds()
savegame_seeds()
opscript_seeds()
bytecode_block_seeds()
patchscript_seeds()
roundtrip_seeds()
