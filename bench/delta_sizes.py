"""Sizes of our delta stream on the pairs of old and new files in a folder
(pairNN.old / pairNN.new) against the delta tools a patch author would
otherwise use, each run here on the same pair with its strongest settings:

- bsdiff;
- xdelta3 -9;
- zstd --patch-from at -19 --long and at --ultra -22 --long;
- HDiffPatch, which Debian does not package: its sizes on the shared pairs as
  measured with hdiffz 4.12 and the smallest of its best option sets, fixed
  below by pair number.

Ours is the whole record that mkpatch --old writes for the pair (the new file
named game.dll, the old one in the --old folder): its name, lengths, hashes
and coded bytes, rebuilt and checked by mkpatch before it reports success.
The marker, end record and trailer of the payload around it are left out.
With --host, each patch is also run on an install holding the old file, which
must end as the new file, and on one whose old file has one byte changed,
which must be refused and left as it was.
Prints a table, then
  ratio delta_size_vs_best_peer  (sum of ours over the sum of the smallest peer per pair)
  ratio delta_size_worst_pair    (the largest per-pair ratio)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from process_bench import pair_folders

HDIFFPATCH = {"06": 637497, "07": 247056, "08": 297292, "09": 4280, "10": 132797}


def size_of(command, output):
    if os.path.exists(output):
        os.remove(output)
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if result.returncode != 0 or not os.path.exists(output):
        return None
    return os.path.getsize(output)


def peers(old, new, work):
    out = os.path.join(work, "peer.out")
    sizes = {
        "bsdiff": size_of(["bsdiff", old, new, out], out),
        "xdelta3": size_of(["xdelta3", "-9", "-f", "-e", "-s", old, new, out], out),
        "zstd-19": size_of(["zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + old, new, "-o", out], out),
        "zstd-22": size_of(["zstd", "-q", "-f", "--ultra", "-22", "--long=27", "--patch-from=" + old, new, "-o", out],
                           out),
    }
    return {name: size for name, size in sizes.items() if size is not None}


# The payload around the records: the marker, the end record, the trailer.
PAYLOAD_FRAME = 5 + 4 + 12


def record_size(args, work, number, old, new):
    new_dir, old_dir = pair_folders(work, number, old, new)
    patch = os.path.join(work, number + ".exe")
    output = subprocess.run([args.mkpatch, "--base", args.base, "--from", new_dir, "--old", old_dir,
                             "--output", patch], check=True, capture_output=True, text=True).stdout
    size = int(re.search(r"payload (\d+) bytes", output).group(1)) - PAYLOAD_FRAME
    if args.host:
        check_install(args, work, number, patch, old, new)
    return size


def install_with(args, install, patch, old_bytes):
    if os.path.isdir(install):
        shutil.rmtree(install)
    os.makedirs(install)
    with open(os.path.join(install, "game.dll"), "wb") as out:
        out.write(old_bytes)
    result = subprocess.run([args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"],
                            capture_output=True, text=True)
    with open(os.path.join(install, "game.dll"), "rb") as after:
        return result, after.read()


def check_install(args, work, number, patch, old, new):
    """The patch installs the new file over the old one, and refuses an old
    file with one byte changed, naming it and changing nothing."""
    install = os.path.join(work, number + "-install")
    with open(old, "rb") as f:
        old_bytes = f.read()
    with open(new, "rb") as f:
        new_bytes = f.read()
    result, after = install_with(args, install, patch, old_bytes)
    if result.returncode != 0 or after != new_bytes:
        sys.exit("delta_sizes: pair %s: the patch did not install the new file" % number)
    changed = bytearray(old_bytes)
    changed[len(changed) // 2] ^= 0x01
    result, after = install_with(args, install, patch, bytes(changed))
    named = "not a version this patch updates" in result.stdout + result.stderr
    if after != bytes(changed) or not named or os.listdir(install) != ["game.dll"]:
        sys.exit("delta_sizes: pair %s: a changed old file was not refused as it must be" % number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpatch", required=True)
    parser.add_argument("--base", required=True, help="the patch program, the base of every patch")
    parser.add_argument("--host", help="the host patch program, to install each patch")
    parser.add_argument("--pairs", required=True)
    args = parser.parse_args()
    numbers = sorted(name[4:6] for name in os.listdir(args.pairs) if re.fullmatch(r"pair\d\d\.old", name))
    if not numbers:
        sys.exit("delta_sizes: no pairNN.old in " + args.pairs)
    ours_total = 0
    best_total = 0
    worst = 0.0
    with tempfile.TemporaryDirectory(prefix="quorrin-delta-") as work:
        for number in numbers:
            old = os.path.join(args.pairs, "pair%s.old" % number)
            new = os.path.join(args.pairs, "pair%s.new" % number)
            ours = record_size(args, work, number, old, new)
            sizes = peers(old, new, work)
            if number in HDIFFPATCH:
                sizes["hdiffpatch (table)"] = HDIFFPATCH[number]
            best_name = min(sizes, key=sizes.get)
            best = sizes[best_name]
            ratio = ours / best
            worst = max(worst, ratio)
            ours_total += ours
            best_total += best
            shown = ", ".join("%s %d" % (name, size) for name, size in sorted(sizes.items()))
            print("pair %s: ours %d; %s; best %s, ratio %.3f" % (number, ours, shown, best_name, ratio))
    print("sum: ours %d, best peers %d" % (ours_total, best_total))
    print("ratio delta_size_vs_best_peer %.3f" % (ours_total / best_total))
    print("ratio delta_size_worst_pair %.3f" % worst)


if __name__ == "__main__":
    main()
