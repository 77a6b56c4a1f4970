"""Sizes of our delta stream on the pairs of old and new files in a folder
(pairNN.old / pairNN.new) against the delta tools a patch author would
otherwise use, each run here on the same pair with its strongest settings:

- bsdiff;
- xdelta3 -9;
- zstd --patch-from at -19 --long and at --ultra -22 --long;
- HDiffPatch, which Debian does not package: its sizes on the shared pairs as
  measured with hdiffz 4.12 and the smallest of its best option sets, fixed
  below by pair number.

Ours is the coded stream bench/delta_bench writes and checks by decoding it;
a record of the payload adds its name and hashes to it (under a hundred
bytes). Prints a table, then
  ratio delta_size_vs_best_peer  (sum of ours over the sum of the smallest peer per pair)
  ratio delta_size_worst_pair    (the largest per-pair ratio)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delta-bench", required=True)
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
            output = subprocess.run([args.delta_bench, old, new], check=True, capture_output=True, text=True).stdout
            if "DECODED WRONG" in output:
                sys.exit("delta_sizes: pair %s does not decode to its new file" % number)
            ours = int(re.search(r"coded (\d+)", output).group(1))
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
