"""Whole processes, timed the way a patch author and a player meet them.

- pack_process_vs_zlib9: one mkpatch run over the corpus files (reading,
  packing, writing and verifying the patch, start-up included) against one
  process packing the same files with zlib level 9 and fixed codes.
- install_vs_two_copies: the host run installing a large file (backup and
  new file) against copying the same bytes twice on the same disk.
- install_peak_mb: the host run's peak resident memory while it does so.

Each figure is the median of several runs; the peers run beside ours, in the
same loop, so that a busy machine slows both.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 7
LARGE_LENGTH = 200 * 1024 * 1024
COPY_CHUNK = 1 << 20


def timed(argv, measure_peak=False):
    """Runs argv to its end; returns (seconds, peak resident megabytes).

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
    return seconds, peak


def copy_file(source, target):
    """A plain copy through a buffer, as a file copy of the system does."""
    with open(source, "rb") as reading, open(target, "wb") as writing:
        while True:
            chunk = reading.read(COPY_CHUNK)
            if not chunk:
                break
            writing.write(chunk)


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


def bench_pack(args, work, corpus_files):
    source = os.path.join(work, "from")
    os.makedirs(source)
    for path in corpus_files:
        shutil.copyfile(path, os.path.join(source, os.path.basename(path)))
    ours, peer = [], []
    for _ in range(RUNS):
        ours.append(timed([args.mkpatch, "--base", args.base, "--from", source,
                           "--output", os.path.join(work, "pack.exe")])[0])
        peer.append(timed([args.zlib_peer, os.path.join(work, "pack.zlib")] + corpus_files)[0])
    print("mkpatch process %.1f ms, zlib -9 fixed process %.1f ms (medians of %d)"
          % (statistics.median(ours) * 1e3, statistics.median(peer) * 1e3, RUNS))
    return statistics.median(ours) / statistics.median(peer)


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
    ours, peer, peaks = [], [], []
    for _ in range(3):
        for name in os.listdir(install):
            os.remove(os.path.join(install, name))
        copy_file(old_path, target)
        seconds, _ = timed([args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"])
        ours.append(seconds)
        # The peak from a run of its own, so that the time has no wrapper in it.
        copy_file(old_path, target)
        os.remove(target + ".bak")
        peaks.append(timed([args.host, "--install-dir", install, "--own-file", patch, "--answer", "yes"],
                           measure_peak=True)[1])
        with open(target, "rb") as installed, open(new_path, "rb") as expected:
            if installed.read() != expected.read():
                sys.exit("process_bench: the large file was not installed")

        copy_file(old_path, target)
        start = time.perf_counter()
        copy_file(target, target + ".copy.bak")
        copy_file(new_path, target + ".copy.new")
        peer.append(time.perf_counter() - start)
        os.remove(target + ".copy.bak")
        os.remove(target + ".copy.new")
    print("install of %d MB: %.2f s, two copies %.2f s, peak %.1f MB (medians of 3)"
          % (LARGE_LENGTH >> 20, statistics.median(ours), statistics.median(peer), max(peaks)))
    return statistics.median(ours) / statistics.median(peer), max(peaks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpatch", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--zlib-peer", required=True)
    parser.add_argument("--corpus", required=True)
    args = parser.parse_args()
    corpus_files = sorted(os.path.join(args.corpus, name) for name in os.listdir(args.corpus)
                          if os.path.isfile(os.path.join(args.corpus, name)))
    with tempfile.TemporaryDirectory(prefix="quorrin-bench-") as work:
        pack_ratio = bench_pack(args, work, corpus_files)
        install_ratio, peak = bench_install(args, work, corpus_files)
    print("ratio pack_process_vs_zlib9 %.3f" % pack_ratio)
    print("ratio install_vs_two_copies %.3f" % install_ratio)
    print("ratio install_peak_mb %.1f" % peak)


if __name__ == "__main__":
    main()
