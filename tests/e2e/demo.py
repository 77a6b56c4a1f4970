#!/usr/bin/env python3
"""The main job, shown once: build a patch and apply it to a sample install
under Wine, answering Yes, then print what the patch said and what changed,
and for each savegame what was relocated.

    demo.py --exe BASE.exe --mkpatch MKPATCH --mksavegames MKSAVEGAMES [--keep]

The sample install is generated (sample_install.py) inside a fresh Wine
prefix whose registry names it in the 32-bit view, where the game's 32-bit
installer would have put the key. It holds the sample savegames of
mksavegames except the malformed one, so the run ends with the success text.
Exits 1 when the patch did not report success or a savegame is not what
mksavegames computes from remapOffset.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sample_install  # noqa: E402
import sample_savegames  # noqa: E402
import wine_harness  # noqa: E402
from wine_harness import OK, YES  # noqa: E402

INSTALL_DIR = "C:\\Program Files (x86)\\Talbex\\Quorrin"
PATCH_PROGRAM = "C:\\users\\Public\\Downloads\\quorrin-patch-1.11.exe"
SUCCESS_TEXT = "The patch was applied successfully."


def windows_to_unix(prefix, windows_path):
    return os.path.join(prefix, "drive_c", *windows_path.split(":\\", 1)[1].split("\\"))


def write_game_files(install_root, args):
    sample_install.write_tree(install_root, sample_install.old_files())


def write_savegames(install_root, args):
    sample_savegames.write(args.mksavegames, install_root, with_malformed=False)


# What the sample install holds, step by step; each step writes into the
# install directory.
SAMPLE_CONTENT = [
    ("the files of Quorrin 1.00", write_game_files),
    ("savegame.000 to savegame.003 of mksavegames (not the malformed savegame.004)", write_savegames),
]

# Trace lines a player might misread, each with what it means here; the
# legend names those that the run traced.
LEGEND = [
    ("couldn't make backup (or savegame dne)",
     "no savegame of that number (dne: does not exist); three in a row end the search"),
    ("net offset", "how far the saved script position moved"),
    ("the player at the desktop was not found",
     "under Wine there is no desktop shell: the program's own user's VirtualStore folder is used"),
]

BLOCK_NAMES = {ord("3"): "opimap", ord("4"): "opfpan", ord("5"): "opscript", ord("6"): "opchatprompt"}


def file_table(root):
    table = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                table[os.path.relpath(path, root).replace(os.sep, "\\")] = source.read()
    return table


def print_changes(before, after):
    width = max(len(name) for name in after)
    for name in sorted(set(before) | set(after)):
        if name not in after:
            change = "removed"
        elif name not in before:
            original = before.get(name[:-len(".bak")]) if name.endswith(".bak") else None
            if original is not None:
                same = "the original" if after[name] == original else "NOT the original"
                change = "backup made, %d bytes, %s" % (len(after[name]), same)
            else:
                change = "created, %d bytes" % len(after[name])
        elif before[name] != after[name]:
            change = "replaced, %d -> %d bytes" % (len(before[name]), len(after[name]))
        else:
            change = "unchanged"
        print("  %-*s  %s" % (width, name, change))


def block_list(content):
    found = sample_savegames.blocks(content)
    if found is None:
        return "(framing broken)"
    names = []
    for tag, subtype in found:
        if tag == sample_savegames.TAG_TIMER:
            names.append("timer")
        elif tag == ord("h"):
            names.append(BLOCK_NAMES.get(subtype, "op-block"))
        else:
            names.append(repr(chr(tag)))
    return " ".join(names)


def print_savegames(before, after, fields, traces, verdicts):
    """Per savegame: its trace lines, every stored offset before and as read
    back from the migrated file, its blocks before and after. Returns
    whether every savegame is as mksavegames computes it."""
    by_savegame = sample_savegames.traces_by_savegame(traces)
    all_as_computed = True
    for name in sorted(before):
        print("  %s  %s" % (name, sample_savegames.SAMPLES[name][0]))
        for line in by_savegame.get(name, []):
            print("    | " + line.rstrip("\n"))
        content = after.get(name, b"")
        if fields[name] is None:
            as_it_was = content == before[name]
            print("    left as it was: %s" % ("yes" if as_it_was else "NO"))
            all_as_computed = all_as_computed and as_it_was
            continue
        width = max(len(field.what) for field in fields[name])
        moved = 0
        for field in fields[name]:
            found = sample_savegames.stored(content, field.at)
            if found != field.new:
                note = "  WRONG: %d expected" % field.new
                all_as_computed = False
            elif field.new != field.old:
                note = "  moved by %+d" % (field.new - field.old)
                moved += 1
            else:
                note = "  kept"
            print("    %-*s %7d -> %7s%s" % (width, field.what, field.old, found, note))
        print("    %d of %d offsets relocated" % (moved, len(fields[name])))
        print("    blocks before: " + block_list(before[name]))
        print("    blocks after:  " + block_list(content))
        verdict = verdicts.get(name, "missing")
        print("    byte for byte as mksavegames computes it from remapOffset: " + verdict)
        all_as_computed = all_as_computed and verdict == "as expected"
        backed_up = after.get(name + ".bak") == before[name]
        print("    %s.bak: %s" % (name, "the savegame as it was" if backed_up else "NOT the savegame as it was"))
        all_as_computed = all_as_computed and backed_up
    return all_as_computed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the patch executable without a payload")
    parser.add_argument("--mkpatch", required=True, help="the payload builder")
    parser.add_argument("--mksavegames", required=True, help="the sample savegame writer")
    parser.add_argument("--keep", action="store_true", help="keep the Wine prefix and the patch")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorrin-demo-")
    prefix = os.path.join(work, "prefix")
    display = None
    try:
        print("== building the patch from the 1.11 files")
        new_dir = os.path.join(work, "quorrin-1.11")
        sample_install.write_tree(new_dir, sample_install.new_files())
        patch = os.path.join(work, "quorrin-patch-1.11.exe")
        subprocess.run([args.mkpatch, "--base", args.exe, "--from", new_dir, "--output", patch], check=True)
        print("  %s: %d bytes (base %d bytes)" % (os.path.basename(patch), os.path.getsize(patch),
                                                 os.path.getsize(args.exe)))

        print("== a Windows machine with Quorrin 1.00 installed (Wine prefix)")
        wine_harness.boot_prefix(prefix)
        wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
        print("  HKLM\\Software\\Talbex\\Quorrin\\1.0 (32-bit view) = %s" % INSTALL_DIR)
        install_root = windows_to_unix(prefix, INSTALL_DIR)
        os.makedirs(install_root, exist_ok=True)
        for description, write in SAMPLE_CONTENT:
            write(install_root, args)
            print("  installed " + description)
        program = windows_to_unix(prefix, PATCH_PROGRAM)
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copyfile(patch, program)
        before = file_table(install_root)

        print("== running %s, answering Yes" % PATCH_PROGRAM)
        display = wine_harness.Display()
        run = wine_harness.run_program(prefix, display.name, PATCH_PROGRAM, [YES, OK],
                                       os.path.join(work, "wine.log"))
        for box in run.boxes:
            print("  [box] %s: %s" % (box.caption, box.text))
        print("  exit status %s" % run.exit_status)
        for problem in run.problems:
            print("  (harness: %s)" % problem)

        print("== trace (OutputDebugStringA)")
        trace = "".join(run.traces)
        for line in trace.splitlines():
            print("  | " + line)
        legend = ["\"%s\": %s" % (text, meaning) for text, meaning in LEGEND if text in trace]
        if legend:
            print("  legend: " + "; ".join(legend))

        print("== what changed in %s" % INSTALL_DIR)
        after = file_table(install_root)
        print_changes(before, after)

        print("== the savegames: what was relocated (each offset: before -> read back after)")
        fpan_length = sample_install.OLD_FPAN_LENGTH
        savegames = {name: content for name, content in before.items() if name in sample_savegames.SAMPLES}
        fields = sample_savegames.expectations(args.mksavegames, install_root, fpan_length)
        verdicts = sample_savegames.check_output(args.mksavegames, install_root, fpan_length)
        migrated = print_savegames(savegames, after, fields, run.traces, verdicts)

        succeeded = bool(run.boxes) and run.boxes[-1].text == SUCCESS_TEXT and run.exit_status == 0
        print("== " + ("the patch was applied" if succeeded else "the patch did NOT report success"))
        print("== " + ("every savegame migrated as computed" if migrated
                       else "a savegame is NOT as computed"))
        return 0 if succeeded and migrated else 1
    finally:
        if display is not None:
            display.close()
        if args.keep:
            print("kept: " + work)
        else:
            wine_harness.remove_prefix(prefix)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
