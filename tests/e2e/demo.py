#!/usr/bin/env python3
"""The main job, shown once: build a patch and apply it to a sample install
under Wine, answering Yes, then print what the patch said and what changed.

    demo.py --exe BASE.exe --mkpatch MKPATCH [--keep]

The sample install is generated (sample_install.py) inside a fresh Wine
prefix whose registry names it in the 32-bit view, where the game's 32-bit
installer would have put the key. Exits 1 when the patch did not report
success.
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
import wine_harness  # noqa: E402
from wine_harness import OK, YES  # noqa: E402

INSTALL_DIR = "C:\\Program Files (x86)\\Talbex\\Quorrin"
PATCH_PROGRAM = "C:\\users\\Public\\Downloads\\quorrin-patch-1.11.exe"
SUCCESS_TEXT = "The patch was applied successfully."


def windows_to_unix(prefix, windows_path):
    return os.path.join(prefix, "drive_c", *windows_path.split(":\\", 1)[1].split("\\"))


def write_game_files(install_root):
    sample_install.write_tree(install_root, sample_install.old_files())


# What the sample install holds, step by step; each step writes into the
# install directory.
SAMPLE_CONTENT = [
    ("the files of Quorrin 1.00", write_game_files),
]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the patch executable without a payload")
    parser.add_argument("--mkpatch", required=True, help="the payload builder")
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
            write(install_root)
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
        for line in "".join(run.traces).splitlines():
            print("  | " + line)

        print("== what changed in %s" % INSTALL_DIR)
        print_changes(before, file_table(install_root))

        succeeded = bool(run.boxes) and run.boxes[-1].text == SUCCESS_TEXT and run.exit_status == 0
        print("== " + ("the patch was applied" if succeeded else "the patch did NOT report success"))
        return 0 if succeeded else 1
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
