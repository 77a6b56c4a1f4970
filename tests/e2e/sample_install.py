#!/usr/bin/env python3
"""A generated Quorrin 1.00 install and the 1.11 content that replaces it.

    sample_install.py INSTALL_DIR NEW_DIR

INSTALL_DIR gets the files of a 1.00 install, NEW_DIR the same names with
the 1.11 content: the directory a patch is built from. Nothing is copied
from anywhere: every byte comes from a seeded generator, so two runs give
the same files. The one size that matters is that of the 1.00 script,
data/s/fpan.s: 260,253 bytes is what tells the patch that 1.00 was
installed.
"""

import os
import random
import sys

OLD_FPAN_LENGTH = 260253  # the 1.00 script
# The 1.01 script: an install at 1.01 differs from one at 1.00 only here, in
# the size that tells the patch which script savegames without a version of
# their own were made with.
OLD_101_FPAN_LENGTH = 260177
NEW_FPAN_LENGTH = 260195  # the 1.11 script

# Paths as the payload stores them, relative to the install directory.
GAME_EXE = "Quorrin.exe"
SCRIPT = "data\\s\\fpan.s"
DRIVER_CONFIG = "data\\ui\\driverconfig.txt"
PAYLOAD_NAMES = (GAME_EXE, SCRIPT, DRIVER_CONFIG)

# Files of the install that no patch touches.
UNTOUCHED = {
    "data\\ui\\fonts.txt": b"default 12\r\ntitle 18\r\n",
    "readme.txt": b"Quorrin 1.00\r\n",
}


def local_path(root, name):
    return os.path.join(root, *name.split("\\"))


def executable(version, length):
    """Bytes shaped loosely like a program: a header, then code-like runs."""
    rng = random.Random("exe " + version)
    out = bytearray(b"MZ\x90\x00" + b"\x00" * 60)
    out += ("Quorrin " + version + " stand-in, generated for tests\0").encode()
    while len(out) < length:
        run = bytes(rng.randrange(256) for _ in range(rng.randrange(4, 40)))
        out += run * rng.randrange(1, 4)
    return bytes(out[:length])


def script(version, length):
    """A compiled-script stand-in: opcodes, operands and repeated strings."""
    rng = random.Random("fpan " + version)
    words = [b"door", b"lamp", b"quorrin", b"gate", b"north", b"say", b"wait"]
    out = bytearray()
    while len(out) < length:
        out.append(rng.randrange(1, 60))
        out += rng.randrange(1 << 32).to_bytes(4, "little")
        if rng.random() < 0.3:
            out += rng.choice(words) + b"\0"
    return bytes(out[:length])


def driver_config(version):
    lines = ["; driver settings, Quorrin " + version]
    for index in range(24):
        lines.append("device%02d = %s" % (index, "on" if (index * 7) % 3 else "off"))
    if version != "1.00":
        lines.append("vsync = on")
    return ("\r\n".join(lines) + "\r\n").encode()


def old_files(fpan_length=OLD_FPAN_LENGTH):
    files = {
        GAME_EXE: executable("1.00", 65536),
        SCRIPT: script("1.00", fpan_length),
        DRIVER_CONFIG: driver_config("1.00"),
    }
    files.update(UNTOUCHED)
    return files


def later_version(old, version, length):
    """What a new build makes of `old`: most of it as it was, some runs
    changed, a few pieces inserted, then cut or grown to `length`. A patch
    made with the old version beside it carries only what changed."""
    rng = random.Random("later " + version)
    out = bytearray()
    at = 0
    while at < len(old):
        keep = rng.randrange(2000, 9000)
        out += old[at:at + keep]
        at += keep
        if rng.random() < 0.5:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(8, 200)))
        else:
            at += rng.randrange(1, 64)
    while len(out) < length:
        out += old[len(out) % len(old):][:length - len(out)]
    return bytes(out[:length])


def new_files():
    return {
        GAME_EXE: later_version(executable("1.00", 65536), "exe 1.11", 69632),
        SCRIPT: later_version(script("1.00", OLD_FPAN_LENGTH), "fpan 1.11", NEW_FPAN_LENGTH),
        DRIVER_CONFIG: driver_config("1.11"),
    }


def write_tree(root, files):
    for name, content in files.items():
        path = local_path(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: sample_install.py INSTALL_DIR NEW_DIR\n")
        return 2
    write_tree(argv[1], old_files())
    write_tree(argv[2], new_files())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
