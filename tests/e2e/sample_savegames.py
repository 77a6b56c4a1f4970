"""The sample savegames of mksavegames, and what the patch must make of them.

mksavegames writes savegame.000 to savegame.004 and, on its own, computes
their migrated form from the relocation tables and remapOffset: --expect
lists every stored offset as it must be afterwards, --check compares the
files byte for byte. This module runs it and reads its answers, and states
the rest of what a run must show: the trace lines of each savegame and the
timer block moved last.
"""

import os
import struct
import subprocess

NAMES = ["savegame.%03d" % number for number in range(5)]
MALFORMED = "savegame.004"

# What mksavegames writes under each name: (description, stored version),
# None for a script state that carries no version at all.
SAMPLES = {
    "savegame.000": ("script state without a version (the game at 1.00)", None),
    "savegame.001": ("script state that says 1.00", 0x00010000),
    "savegame.002": ("script state that says 1.01", 0x00010001),
    "savegame.003": ("script state that says 1.11: already up to date", 0x0001000B),
    MALFORMED: ("malformed: a script name without its zero byte", 0x00010001),
}

UNVERSIONED = 0x00010000
CURRENT = 0x0001000B
# A savegame that says 1.00, or nothing, was made with the script whose size
# fpan.s had before the patch replaced it.
VERSION_BY_OLD_SCRIPT_SIZE = {260253: 0x00010000, 260177: 0x00010001, 260195: 0x0001000B}

TAG_TIMER = ord("s")

STAGE_LINE = "-- this is script patch version 1.11\n"
MISSING_LINE = "  couldn't make backup (or savegame dne)\n"
TIMER_LINE = "  wrote patched timer block\n"
UP_TO_DATE_LINE = "  found opscript: up to date\n"
FOUND_PATCH_LINE = "  found opscript: %s version %x, found patch.... net offset was %d\n"
BYTECODE_KINDS = ("opimap", "opfpan", "opchatprompt")  # in the order the samples store them
# Each sample's bytecode blocks hold one jump, so one label each.
LABELS_LINE = "    patchscript() updated 1 labels\n"
MALFORMED_LINES = ["  malformed savegame: opscript name without its zero byte\n",
                   "  couldn't migrate savegame, left as it was\n"]


class Field:
    """One stored offset: where it lies in the migrated file, and its value
    before and after."""

    def __init__(self, at, old, new, what):
        self.at, self.old, self.new, self.what = at, old, new, what


def write(mksavegames, directory, with_malformed):
    """Writes the samples into `directory`; {name: content} of those kept."""
    subprocess.run([mksavegames, directory], check=True)
    if not with_malformed:
        os.remove(os.path.join(directory, MALFORMED))
    savegames = {}
    for name in NAMES:
        path = os.path.join(directory, name)
        if os.path.exists(path):
            with open(path, "rb") as source:
                savegames[name] = source.read()
    return savegames


def expectations(mksavegames, directory, fpan_size):
    """{name: [Field...]} from --expect; None for a savegame to be left as it was."""
    output = subprocess.run([mksavegames, "--expect", "--fpan-size", str(fpan_size), directory],
                            check=True, stdout=subprocess.PIPE, text=True).stdout
    fields = {}
    for line in output.splitlines():
        name, rest = line.split(" ", 1)
        if rest == "left as it was":
            fields[name] = None
            continue
        # 'AT VALUE what OLD -> NEW', where `what` may hold blanks
        at, value, rest = rest.split(" ", 2)
        what, old, arrow, new = rest.rsplit(" ", 3)
        assert arrow == "->" and int(new) == int(value), line
        fields.setdefault(name, []).append(Field(int(at), int(old), int(new), what))
    return fields


def check_output(mksavegames, directory, fpan_size):
    """{name: verdict} from --check: 'as expected', 'differs ...' or 'missing'."""
    output = subprocess.run([mksavegames, "--check", "--fpan-size", str(fpan_size), directory],
                            stdout=subprocess.PIPE, text=True).stdout
    return dict(line.split(" ", 1) for line in output.splitlines())


def stored(content, at):
    """The signed 32-bit little-endian value at `at`, None past the end."""
    if at + 4 > len(content):
        return None
    return struct.unpack_from("<i", content, at)[0]


def blocks(content):
    """(tag, first body byte or None) of every block, in order; None when the
    framing is broken. An op-block's first body byte is its subtype."""
    found, position = [], 0
    while position < len(content):
        if position + 5 > len(content):
            return None
        length, = struct.unpack_from("<I", content, position + 1)
        found.append((content[position], content[position + 5] if length else None))
        position += 5 + length
    return found if position == len(content) else None


def block_tags(content):
    """The tag of every block, in order; None when the framing is broken."""
    found = blocks(content)
    return None if found is None else [tag for tag, _ in found]


def resolved_version(name, fpan_size):
    version = SAMPLES[name][1]
    if version is None or version == UNVERSIONED:
        return VERSION_BY_OLD_SCRIPT_SIZE.get(fpan_size, UNVERSIONED)
    return version


def savegame_path(install_dir, number):
    # The install directory gets a backslash before the names are joined
    # with one of their own, so the join carries two.
    return "%s\\\\savegame.%03d" % (install_dir, number)


def expected_stage_traces(install_dir, present, fpan_size, fields, migrated_before=False):
    """Every trace line of the savegame stage, as each OutputDebugStringA
    call makes it. `present`: the names in the install; `fields`: from
    expectations(); `migrated_before`: the savegames are already migrated."""
    lines = [STAGE_LINE]
    misses, number = 0, 0
    while misses < 3:
        name = "savegame.%03d" % number
        lines += [savegame_path(install_dir, number), "\n"]
        if name not in present:
            lines.append(MISSING_LINE)
            misses += 1
        elif name == MALFORMED:
            lines += MALFORMED_LINES
            misses = 0
        elif migrated_before or resolved_version(name, fpan_size) == CURRENT:
            lines.append(UP_TO_DATE_LINE)
            lines += ["  found %s: no patch\n" % kind for kind in BYTECODE_KINDS]
            lines.append(TIMER_LINE)
            misses = 0
        else:
            position = next(field for field in fields[name] if field.what == "position")
            lines.append(FOUND_PATCH_LINE % ("fpan.s", resolved_version(name, fpan_size),
                                             position.new - position.old))
            for kind in BYTECODE_KINDS:
                lines += ["  found %s: patching\n" % kind, LABELS_LINE]
            lines.append(TIMER_LINE)
            misses = 0
        number += 1
    return lines


def stage_traces(traces):
    """The trace lines from the start of the savegame stage on."""
    return traces[traces.index(STAGE_LINE):] if STAGE_LINE in traces else []


def traces_by_savegame(traces):
    """{name: the lines traced for it after its path} of one run."""
    by_name, current = {}, None
    for index, line in enumerate(traces):
        tail = line.rsplit("\\", 1)[-1]
        if tail in NAMES and index + 1 < len(traces) and traces[index + 1] == "\n":
            current = tail
            by_name[current] = []
        elif current is not None and line != "\n":
            by_name[current].append(line)
    return by_name
