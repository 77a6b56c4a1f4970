"""Whole processes, timed the way a patch author and a player meet them.

- pack_process_vs_zlib9: one mkpatch run over the corpus files (reading,
  packing, writing and verifying the patch, start-up included) against one
  process packing the same files with zlib level 9 and fixed codes.
- install_vs_two_copies: the host run installing a large file (new file,
  backup, and the new file renamed over the old) against the same three steps
  done by copying: the file to its backup, the new bytes to a temporary, the
  temporary renamed over the file. Both sides are durable alike: each flushes
  the two files it writes to the disk before the rename, as the host program
  does, like the Windows one, and neither flushes the folder.
- install_peak_mb: the host run's peak resident memory while it does so.
- delta_apply_vs_zstd: the host run installing a delta record of a pair of
  real files (the old file in the install, rebuilt into the new one: backup,
  the new file built into a temporary, both flushed, the rename) against the
  same install done with zstd's patch mode: the same backup copy, zstd -d
  --patch-from into a temporary, both flushed, the rename.
- delta_peak_mb: the host run's peak resident memory while it installs a
  delta record of a generated pair of LARGE_LENGTH bytes each.
- mkpatch_old_vs_bsdiff: with --delta-pairs, one mkpatch --old run over the
  largest pair (the old file in the --old folder, the new one in --from,
  under one name) against one bsdiff run on the same pair; and
  mkpatch_old_size_vs_bsdiff, the patch's payload against bsdiff's patch.

The repetitions of ours and of the peer alternate, ours first in one pair and
the peer first in the next, so that neither side always runs in the other's
wake and a busy spell of the machine falls on both. A figure is the ratio of
the two medians; its spread is the lowest and highest ratio within one pair.
Each time figure has its processor-time twin, "..._cpu", which other
programs on a busy machine disturb less.

Every install repetition, ours or the peer's, starts from the same state: the
old file alone in the folder, nothing left to write back, and memory just
freed for the page cache it fills (see fresh_memory).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 11
# Each pair of delta runs takes seconds, not milliseconds.
DELTA_RUNS = 5
LARGE_LENGTH = 200 * 1024 * 1024
COPY_CHUNK = 1 << 20
# More than the backup and the new file that one install run writes.
FRESH_MEMORY_LENGTH = 3 * LARGE_LENGTH


class Timing:
    """Wall seconds, processor seconds (user and system) and the peak
    resident megabytes of one timed run."""

    def __init__(self, seconds, cpu_seconds, peak_mb=0.0):
        self.seconds = seconds
        self.cpu_seconds = cpu_seconds
        self.peak_mb = peak_mb


def timed(argv, measure_peak=False):
    """Runs argv to its end and returns its Timing.

    The kernel hands a process that this one starts the peak of this process
    (the high-water mark survives the exec), so the peak is taken by GNU time,
    a small program that starts argv with a resident set of its own size."""
    start = time.perf_counter()
    peak_file = None
    if measure_peak:
        peak_file = tempfile.NamedTemporaryFile(prefix="quorrin-peak-", delete=False)
        peak_file.close()
        argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name] + argv
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("process_bench: %s exited with %d" % (argv[0], process.returncode))
    peak = usage.ru_maxrss / 1024.0
    if peak_file is not None:
        with open(peak_file.name) as report:
            peak = int(report.read().split()[-1]) / 1024.0
        os.remove(peak_file.name)
    return Timing(seconds, usage.ru_utime + usage.ru_stime, peak)


def timed_here(work):
    """Runs work() in this process and returns its Timing."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    work()
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return Timing(seconds, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)


COPY_BUFFER = bytearray(COPY_CHUNK)


def copy_file(source, target, durable=False):
    """A plain copy through one buffer, as a file copy of the system does;
    `durable`: flushed to the disk before it is closed."""
    view = memoryview(COPY_BUFFER)
    with open(source, "rb") as reading, open(target, "wb") as writing:
        while True:
            length = reading.readinto(COPY_BUFFER)
            if not length:
                break
            writing.write(view[:length])
        if durable:
            writing.flush()
            os.fsync(writing.fileno())


def fresh_memory(work, length):
    """Writes `length` bytes of page cache and deletes them at once, unwritten.

    A virtual machine may hand memory that stays free for a few seconds back
    to its host, which then faults every page in again when it is taken: a
    200 MB copy into the page cache takes ten times as long as one into
    memory freed just before. Called right before a timed run, this gives
    both sides memory freed just then for the files they write."""
    ballast = os.path.join(work, "ballast")
    with open(ballast, "wb") as out:
        for _ in range(length // COPY_CHUNK):
            out.write(COPY_BUFFER)
    os.remove(ballast)


def large_content(corpus_files, length, seed):
    """Corpus bytes repeated to `length`, each repetition changed a little so
    that the packer cannot reach back across whole copies."""
    base = b"".join(open(path, "rb").read() for path in corpus_files)
    out = bytearray()
    round_number = seed
    while len(out) < length:
        piece = bytearray(base)
        for at in range(0, len(piece), 509):
            piece[at] = (piece[at] + round_number) & 0xFF
        out += piece
        round_number += 1
    del out[length:]
    return bytes(out)


def alternated(ours, peer, runs=RUNS):
    """Runs `runs` pairs of ours() and peer(), each returning a Timing, ours
    first in even pairs and the peer first in odd ones; returns the two lists,
    in pair order."""
    ours_timings, peer_timings = [], []
    for pair in range(runs):
        if pair % 2 == 0:
            ours_timings.append(ours())
            peer_timings.append(peer())
        else:
            peer_timings.append(peer())
            ours_timings.append(ours())
    return ours_timings, peer_timings


def figure_lines(name, ours, peer):
    """The ratio of the medians of ours and the peer's seconds, and the lowest
    and highest ratio within one pair."""
    pairs = [o / p for o, p in zip(ours, peer)]
    return ["ratio %s %.3f" % (name, statistics.median(ours) / statistics.median(peer)),
            "spread %s %.3f..%.3f" % (name, min(pairs), max(pairs))]


def figures(name, ours, peer):
    """The lines of a wall-time figure and of its processor-time twin."""
    return (figure_lines(name, [t.seconds for t in ours], [t.seconds for t in peer]) +
            figure_lines(name + "_cpu", [t.cpu_seconds for t in ours], [t.cpu_seconds for t in peer]))


def describe(timings, scale, unit):
    """The median and range of the wall times, then the median processor
    time, in `unit` (`scale` of them to a second)."""
    digits = 2 if scale == 1 else 1
    seconds = [t.seconds * scale for t in timings]
    cpu_seconds = [t.cpu_seconds * scale for t in timings]
    return "median %.*f %s (%.*f..%.*f), processor %.*f %s" % (
        digits, statistics.median(seconds), unit, digits, min(seconds), digits, max(seconds),
        digits, statistics.median(cpu_seconds), unit)


def bench_pack(args, work, corpus_files):
    source = os.path.join(work, "from")
    os.makedirs(source)
    for path in corpus_files:
        shutil.copyfile(path, os.path.join(source, os.path.basename(path)))
    os.sync()

    def ours():
        return timed([args.mkpatch, "--base", args.base, "--from", source,
                      "--output", os.path.join(work, "pack.exe")])

    def peer():
        return timed([args.zlib_peer, os.path.join(work, "pack.zlib")] + corpus_files)

    ours_timings, peer_timings = alternated(ours, peer)
    print("mkpatch process: %s" % describe(ours_timings, 1e3, "ms"))
    print("zlib -9 fixed process: %s" % describe(peer_timings, 1e3, "ms"))
    return figures("pack_process_vs_zlib9", ours_timings, peer_timings)


def same_bytes(path, expected_path):
    with open(path, "rb") as got, open(expected_path, "rb") as expected:
        while True:
            chunk = got.read(COPY_CHUNK)
            if chunk != expected.read(COPY_CHUNK):
                return False
            if not chunk:
                return True


def bench_install(args, work, corpus_files):
    new_files = os.path.join(work, "new")
    install = os.path.join(work, "install")
    os.makedirs(new_files)
    os.makedirs(install)
    new_path = os.path.join(new_files, "Quorrin.exe")
    old_path = os.path.join(work, "old.exe")
    with open(new_path, "wb") as out:
        out.write(large_content(corpus_files, LARGE_LENGTH, 1))
    with open(old_path, "wb") as out:
        out.write(large_content(corpus_files, LARGE_LENGTH, 7))
    patch = os.path.join(work, "large.exe")
    subprocess.run([args.mkpatch, "--fast", "--base", args.base, "--from", new_files, "--output", patch],
                   check=True, stdout=subprocess.DEVNULL)
    target = os.path.join(install, "Quorrin.exe")
    host_run = [args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"]

    def fresh_install():
        """The old file alone in the install folder and on the disk, so that
        the timed run pays for its own writes only."""
        for name in os.listdir(install):
            os.remove(os.path.join(install, name))
        copy_file(old_path, target)
        os.sync()
        fresh_memory(work, FRESH_MEMORY_LENGTH)

    def ours():
        fresh_install()
        timing = timed(host_run)
        if not same_bytes(target, new_path):
            sys.exit("process_bench: the large file was not installed")
        return timing

    def copy_twice():
        copy_file(target, target + ".bak", durable=True)
        copy_file(new_path, target + ".new", durable=True)
        os.replace(target + ".new", target)

    def peer():
        fresh_install()
        return timed_here(copy_twice)

    ours_timings, peer_timings = alternated(ours, peer)
    # The peak from runs of their own, after the timed ones, so that no timed
    # run has the wrapper in it.
    peaks = []
    for _ in range(3):
        fresh_install()
        peaks.append(timed(host_run, measure_peak=True).peak_mb)
    print("install of %d MB: %s" % (LARGE_LENGTH >> 20, describe(ours_timings, 1, "s")))
    print("two copies and a rename: %s" % describe(peer_timings, 1, "s"))
    print("install peak %.1f MB (the highest of 3 runs)" % max(peaks))
    return figures("install_vs_two_copies", ours_timings, peer_timings), max(peaks)


def timed_with_children(work):
    """Runs work() here, with whatever processes it starts, and returns its
    Timing: processor time of this process and of its children alike."""
    before_self = resource.getrusage(resource.RUSAGE_SELF)
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    work()
    seconds = time.perf_counter() - start
    after_self = resource.getrusage(resource.RUSAGE_SELF)
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = sum(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
              for before, after in ((before_self, after_self), (before_children, after_children)))
    return Timing(seconds, cpu)


def pair_folders(work, name, old_path, new_path):
    """The folders mkpatch takes for one pair: NAME-new for --from and NAME-old
    for --old, each holding its file under one name, game.dll."""
    new_dir, old_dir = os.path.join(work, name + "-new"), os.path.join(work, name + "-old")
    for folder, path in ((new_dir, new_path), (old_dir, old_path)):
        os.makedirs(folder)
        shutil.copyfile(path, os.path.join(folder, "game.dll"))
    return new_dir, old_dir


def delta_patch(args, work, name, old_path, new_path):
    """A patch of one delta record, `name` from old_path to new_path."""
    new_dir, old_dir = pair_folders(work, name, old_path, new_path)
    patch = os.path.join(work, name + ".exe")
    subprocess.run([args.mkpatch, "--base", args.base, "--from", new_dir, "--old", old_dir, "--output", patch],
                   check=True, stdout=subprocess.DEVNULL)
    listing = subprocess.run([args.mkpatch, "--list", patch], check=True, capture_output=True, text=True).stdout
    if " delta from " not in listing:
        sys.exit("process_bench: mkpatch made no delta record of " + new_path)
    return patch


def bench_delta_install(args, work, pair):
    old_path = os.path.join(args.delta_pairs, "pair%s.old" % pair)
    new_path = os.path.join(args.delta_pairs, "pair%s.new" % pair)
    patch = delta_patch(args, work, "pair" + pair, old_path, new_path)
    zstd_patch = os.path.join(work, "pair%s.zst" % pair)
    subprocess.run(["zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + old_path, new_path, "-o", zstd_patch],
                   check=True)
    install = os.path.join(work, "delta-install")
    os.makedirs(install)
    target = os.path.join(install, "game.dll")
    host_run = [args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"]

    def fresh_install():
        for name in os.listdir(install):
            os.remove(os.path.join(install, name))
        copy_file(old_path, target)
        os.sync()

    def ours():
        fresh_install()
        timing = timed(host_run)
        if not same_bytes(target, new_path):
            sys.exit("process_bench: the delta was not installed")
        return timing

    def zstd_install():
        copy_file(target, target + ".bak", durable=True)
        subprocess.run(["zstd", "-q", "-d", "-f", "--long=27", "--patch-from=" + target, zstd_patch,
                        "-o", target + ".new"], check=True)
        with open(target + ".new", "rb+") as written:
            os.fsync(written.fileno())
        os.replace(target + ".new", target)

    def peer():
        fresh_install()
        timing = timed_with_children(zstd_install)
        if not same_bytes(target, new_path):
            sys.exit("process_bench: zstd did not rebuild the new file")
        return timing

    ours_timings, peer_timings = alternated(ours, peer)
    print("delta install of pair %s: %s" % (pair, describe(ours_timings, 1e3, "ms")))
    print("zstd --patch-from install of pair %s: %s" % (pair, describe(peer_timings, 1e3, "ms")))
    return figures("delta_apply_vs_zstd", ours_timings, peer_timings)


def bench_delta_peak(args, work, corpus_files):
    """The peak of a delta install whose files are larger than the decoder's
    every buffer together: edits spread over the whole file, so that the
    base is read from end to end."""
    old_path, new_path = os.path.join(work, "large.old"), os.path.join(work, "large.new")
    old = large_content(corpus_files, LARGE_LENGTH, 7)
    with open(old_path, "wb") as out:
        out.write(old)
    new = bytearray(old)
    step = 1 << 20
    for at in range(step // 2, len(new) - 64, step):
        new[at:at + 16] = bytes((b + 1) & 0xFF for b in new[at:at + 16])
    new[len(new) // 3:len(new) // 3] = b"an insertion that shifts the rest"
    with open(new_path, "wb") as out:
        out.write(new)
    del old, new
    patch = delta_patch(args, work, "large", old_path, new_path)
    install = os.path.join(work, "large-install")
    os.makedirs(install)
    target = os.path.join(install, "game.dll")
    peaks = []
    for _ in range(3):
        for name in os.listdir(install):
            os.remove(os.path.join(install, name))
        copy_file(old_path, target)
        peaks.append(timed([args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"],
                           measure_peak=True).peak_mb)
        if not same_bytes(target, new_path):
            sys.exit("process_bench: the large delta was not installed")
    print("delta install of %d MB: peak %.1f MB (the highest of 3 runs)" % (LARGE_LENGTH >> 20, max(peaks)))
    return max(peaks)


def bench_delta(args, work):
    """mkpatch --old against bsdiff on the largest pair of --delta-pairs."""
    pairs = []
    for name in os.listdir(args.delta_pairs):
        if name.endswith(".old") and os.path.isfile(os.path.join(args.delta_pairs, name[:-4] + ".new")):
            stem = os.path.join(args.delta_pairs, name[:-4])
            pairs.append((os.path.getsize(stem + ".old") + os.path.getsize(stem + ".new"), stem))
    if not pairs:
        sys.exit("process_bench: no pairNN.old and pairNN.new in " + args.delta_pairs)
    stem = max(pairs)[1]
    new_dir, old_dir = pair_folders(work, "delta", stem + ".old", stem + ".new")
    os.sync()
    patch = os.path.join(work, "delta.exe")
    peer_patch = os.path.join(work, "delta.bsdiff")

    def ours():
        return timed([args.mkpatch, "--base", args.base, "--from", new_dir, "--old", old_dir, "--output", patch])

    def peer():
        return timed(["bsdiff", stem + ".old", stem + ".new", peer_patch])

    ours_timings, peer_timings = alternated(ours, peer, DELTA_RUNS)
    payload = os.path.getsize(patch) - os.path.getsize(args.base)
    print("mkpatch --old on %s (%d bytes of both): %s, payload %d bytes" % (
        os.path.basename(stem), max(pairs)[0], describe(ours_timings, 1, "s"), payload))
    print("bsdiff: %s, patch %d bytes" % (describe(peer_timings, 1, "s"), os.path.getsize(peer_patch)))
    return figures("mkpatch_old_vs_bsdiff", ours_timings, peer_timings) + [
        "ratio mkpatch_old_size_vs_bsdiff %.3f" % (payload / os.path.getsize(peer_patch))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpatch", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--zlib-peer", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--delta-pairs", help="a folder of pairNN.old and pairNN.new (needs bsdiff and zstd)")
    parser.add_argument("--delta-pair", default="06", help="the pair whose install is timed against zstd's")
    args = parser.parse_args()
    corpus_files = sorted(os.path.join(args.corpus, name) for name in os.listdir(args.corpus)
                          if os.path.isfile(os.path.join(args.corpus, name)))
    with tempfile.TemporaryDirectory(prefix="quorrin-bench-") as work:
        print("%d runs of ours and of each peer, alternated; times as median (lowest..highest)" % RUNS)
        pack_lines = bench_pack(args, work, corpus_files)
        install_lines, peak = bench_install(args, work, corpus_files)
        delta_lines = []
        if args.delta_pairs:
            delta_lines = bench_delta(args, work) + bench_delta_install(args, work, args.delta_pair)
            delta_peak = bench_delta_peak(args, work, corpus_files)
    for line in pack_lines + install_lines + delta_lines:
        print(line)
    print("ratio install_peak_mb %.1f" % peak)
    if args.delta_pairs:
        print("ratio delta_peak_mb %.1f" % delta_peak)


if __name__ == "__main__":
    main()
