#!/usr/bin/env python3
"""Holds the source folders to their one-way layers, run by ctest.

  check_layers.py includes ROOT   every quoted include in the source folders
                                  points down the layers, never up or across
  check_layers.py symbols BINARY  the binary (mkpatch) holds none of the run's
                                  symbols: it links only what it uses

The layers, top to bottom: app -> payload, savegame -> codec, relocation ->
common -> platform. payload and savegame stand side by side and include
neither each other; codec includes nothing but itself; resources/ holds data
that any folder may include.
"""
import os
import re
import subprocess
import sys

BELOW = {
    "app": {"payload", "savegame", "codec", "relocation", "common", "platform"},
    "payload": {"codec", "relocation", "common", "platform"},
    "savegame": {"codec", "relocation", "common", "platform"},
    "codec": set(),
    "relocation": {"common", "platform"},
    "common": {"platform"},
    "platform": set(),
}
# Data, not code: allowed anywhere except in codec, which stands alone.
DATA = "resources"
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
RUN_SYMBOLS = ("runPatch", "findInstallDir", "messageBox")


def allowed(folder, target):
    if target == folder:
        return True
    if target == DATA:
        return folder != "codec"
    return target in BELOW[folder]


def check_includes(root):
    faults = []
    for folder in sorted(BELOW):
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match is None:
                            continue
                        included = match.group(1)
                        target = included.split("/", 1)[0] if "/" in included else None
                        if target is None or not allowed(folder, target):
                            faults.append(f"{os.path.relpath(path, root)}:{number}: {folder}/ includes \"{included}\"")
    return faults


def check_symbols(binary):
    listing = subprocess.run(["nm", "-C", binary], check=True, capture_output=True, text=True).stdout
    faults = []
    for line in listing.splitlines():
        for name in RUN_SYMBOLS:
            if re.search(r"\b" + name + r"\b", line):
                faults.append(f"{binary}: {line.strip()}")
    return faults


def main(argv):
    if len(argv) != 3 or argv[1] not in ("includes", "symbols"):
        print(__doc__, file=sys.stderr)
        return 2
    faults = check_includes(argv[2]) if argv[1] == "includes" else check_symbols(argv[2])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
