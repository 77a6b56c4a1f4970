#!/usr/bin/env python3
"""End-to-end tests of the patch executable: its build, then real runs under
Wine with the boxes answered by keystrokes.

    run_e2e.py --exe BASE.exe --mkpatch MKPATCH --mksavegames MKSAVEGAMES
               --mkpatch-exe MKPATCH.exe --host HOST [--only NAME ...] [--lanes N] [--keep]

BASE.exe is the patch executable without a payload; MKPATCH the builder that
appends one, and MKPATCH.exe its Windows form; HOST the patch run on Linux;
MKSAVEGAMES writes sample savegames and computes, apart from the patch, what
they must become. Prints one line per case and a closing "N passed, M failed";
the exit status is 1 when any case failed.

One Wine prefix is booted per session and copied for every case, so each
case starts from the same clean machine. Two cases run at a time (--lanes),
each on a display of its own with a prefix copy of its own, and so a
wineserver of its own: the runs spend most of their time waiting on Wine,
not on a core.
"""

import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import payload_bytes  # noqa: E402
import sample_install  # noqa: E402
import sample_savegames  # noqa: E402
import wine_harness  # noqa: E402
from wine_harness import NO, OK, YES, Box  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDRES = "x86_64-w64-mingw32-windres"
MINGW_GCC = "x86_64-w64-mingw32-gcc"
OBJDUMP = "x86_64-w64-mingw32-objdump"
MINGW_CC = "x86_64-w64-mingw32-gcc"

CAPTION = "Quorrin Patch v1.11"
TEXTS = {
    1: "Quorrin Patch v%d.%02d",
    2: "Quorrin does not appear to be installed on your machine. Patch will exit.",
    3: "There was an error during the patch process. Try rebooting, then run this patch again.",
    4: "The patch was applied successfully.",
    5: "This program will update your Quorrin files. Continue?",
    6: "There was a problem updating your saved games.  You may need to start with a new game.",
}
CONFIRM = Box(CAPTION, TEXTS[5])
NOT_INSTALLED = Box(CAPTION, TEXTS[2])
FAILED = Box(CAPTION, TEXTS[3])
APPLIED = Box(CAPTION, TEXTS[4])
SAVEGAMES_FAILED = Box(CAPTION, TEXTS[6])

PLANTED = b"planted by another program\r\n"
LINK_LINE = "file to patch is reached through a link\n"
SAVEGAME_LINK_LINE = "  savegame is reached through a link\n"
MARKER = "C:\\marker-ran.txt"
FPAN_SIZE_LINE = " original fpan.s size is %d\n" % sample_install.OLD_FPAN_LENGTH
# Wine has no desktop shell, so the VirtualStore folder is the program's own
# user's.
OWN_USER_LINE = "the player at the desktop was not found: the VirtualStore folder of the program's own user\n"
CORRUPT_LINE = "couldn't decompressed patch file\n"
BAD_NAME_LINE = "bad file name in patch file\n"
NO_PAYLOAD_LINE = "no files found in patch!\n"
DAMAGED_LINE = "patch file is damaged\n"
ANOTHER_RUN_LINE = "another run of the patch is under way: this one stops\n"

INSTALL_DIR = "C:\\Games\\Quorrin"
UNICODE_INSTALL_DIR = "C:\\Games\\Quorrin \u30b2\u30fc\u30e0"  # outside every ANSI code page but Japanese
# 129 characters as Windows counts them (UTF-16 units), 249 bytes of UTF-8:
# with a game file's name and ".bak" it passes 260 bytes, never 260 units.
CYRILLIC_INSTALL_DIR = "C:\\Games\\" + "\u0438\u0433\u0440\u0430" * 30
DECOY_DIR = "C:\\Games\\Quorrin64"
PATCH_PROGRAM = "C:\\Downloads\\quorrin-patch-1.11.exe"

# The system's known DLLs: the loader takes these from the system folder
# only, never from the folder the patch was saved to. Any other DLL, even one
# every Windows has (ucrtbase.dll), is looked up by name and could be planted.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}

# Cases run at a time.
LANES = 2

RT_ICON, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 6, 14, 16, 24
LANGUAGE_ENGLISH_US = 0x0409


class CaseFailure(Exception):
    pass


class Check:
    """Collects every mismatch of a case instead of stopping at the first."""

    def __init__(self):
        self.failures = []

    def equal(self, actual, expected, what):
        if actual != expected:
            self.failures.append("%s:\n      expected %r\n      actual   %r" % (what, expected, actual))

    def true(self, condition, what):
        if not condition:
            self.failures.append(what)


# --- the executable, without running it ------------------------------------

def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def pe_headers(image):
    """(machine, optional header magic, subsystem, (os major, minor),
    (subsystem major, minor)) of a PE image."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0":
        raise CaseFailure("no PE signature")
    machine = struct.unpack_from("<H", image, header + 4)[0]
    optional = header + 24
    magic, = struct.unpack_from("<H", image, optional)
    subsystem, = struct.unpack_from("<H", image, optional + 68)
    os_version = struct.unpack_from("<HH", image, optional + 40)
    subsystem_version = struct.unpack_from("<HH", image, optional + 48)
    return machine, magic, subsystem, os_version, subsystem_version


def imports(exe):
    """{DLL name as stored: [imported function names]} of a PE image."""
    output = subprocess.run([OBJDUMP, "-p", exe], check=True, stdout=subprocess.PIPE, text=True).stdout
    found, current = {}, None
    for line in output.splitlines():
        if "DLL Name:" in line:
            current = line.split("DLL Name:")[1].strip()
            found[current] = []
        elif current is not None and line.startswith("\t") and len(line.split()) == 3 and line.split()[0].isalnum():
            # "\t<vma>  <hint>  <name>" rows of the import table
            found[current].append(line.split()[2])
        elif not line.strip():
            current = None
    return found


def utf16z(data, offset):
    """A zero-terminated UTF-16 string at `offset`: (text, offset after the zero)."""
    end = offset
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def align4(offset):
    return (offset + 3) & ~3


def pe_resources(image):
    """Every resource of a PE image as {(type, name, language): data}, read
    from its resource directory (three levels: type, name, language)."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    section_count, = struct.unpack_from("<H", image, header + 6)
    optional_length, = struct.unpack_from("<H", image, header + 20)
    optional = header + 24
    # PE32+: the data directories start at 112; the resource table is the third.
    directory_rva, _ = struct.unpack_from("<II", image, optional + 112 + 8 * 2)
    sections = []
    for index in range(section_count):
        entry = optional + optional_length + 40 * index
        _, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", image, entry + 8)
        sections.append((virtual_address, raw_size, raw_offset))

    def file_offset(rva):
        for virtual_address, raw_size, raw_offset in sections:
            if virtual_address <= rva < virtual_address + raw_size:
                return rva - virtual_address + raw_offset
        raise CaseFailure("resource address 0x%x outside every section" % rva)

    root = file_offset(directory_rva)

    def entries(table):
        named, numbered = struct.unpack_from("<HH", image, table + 12)
        for index in range(named + numbered):
            identifier, target = struct.unpack_from("<II", image, table + 16 + 8 * index)
            if identifier & 0x80000000:
                length, = struct.unpack_from("<H", image, root + (identifier & 0x7FFFFFFF))
                start = root + (identifier & 0x7FFFFFFF) + 2
                identifier = image[start:start + 2 * length].decode("utf-16-le")
            yield identifier, target

    resources = {}
    for kind, types in entries(root):
        for name, names in entries(root + (types & 0x7FFFFFFF)):
            for language, leaf in entries(root + (names & 0x7FFFFFFF)):
                data_rva, size = struct.unpack_from("<II", image, root + leaf)
                start = file_offset(data_rva)
                resources[(kind, name, language)] = image[start:start + size]
    return resources


def string_table(resources):
    """{(language, id): text} of every string table."""
    texts = {}
    for (kind, name, language), data in resources.items():
        if kind != RT_STRING:
            continue
        offset = 0
        for slot in range(16):  # a block holds 16 strings, each led by its length
            length, = struct.unpack_from("<H", data, offset)
            if length:
                texts[(language, (name - 1) * 16 + slot)] = data[offset + 2:offset + 2 + 2 * length].decode("utf-16-le")
            offset += 2 + 2 * length
    return texts


def windres_string_table(exe):
    """{id: text} of the STRINGTABLE that windres prints back, and the
    LANGUAGE statement in force there."""
    output = subprocess.run([WINDRES, "-i", exe, "-O", "rc"], check=True, stdout=subprocess.PIPE,
                            text=True).stdout
    language, texts, table_language, inside = None, {}, None, False
    for line in output.splitlines():
        if line.startswith("LANGUAGE "):
            language = line[len("LANGUAGE "):].strip()
        elif line.strip() == "STRINGTABLE":
            inside, table_language = True, language
        elif inside and line.strip() == "END":
            inside = False
        elif inside and line.strip() != "BEGIN":
            number, _, quoted = line.strip().partition(", ")
            texts[int(number)] = quoted[1:-1].replace('""', '"')
    return table_language, texts


def version_strings(data):
    """(file version, {key: value} of the string tables) of a VERSIONINFO."""
    strings = {}
    file_version = None

    def walk(offset, end, depth):
        nonlocal file_version
        while offset < end:
            length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
            if length == 0:
                return
            key, cursor = utf16z(data, offset + 6)
            cursor = align4(cursor)
            if depth == 0:
                signature, _, version_ms, version_ls = struct.unpack_from("<IIII", data, cursor)
                if signature == 0xFEEF04BD:
                    file_version = (version_ms >> 16, version_ms & 0xFFFF, version_ls >> 16, version_ls & 0xFFFF)
            elif depth == 3 and value_type == 1:
                strings[key] = data[cursor:cursor + 2 * value_length].decode("utf-16-le").rstrip("\0")
            value_bytes = value_length * (2 if value_type == 1 else 1)
            walk(align4(cursor + value_bytes), offset + length, depth + 1)
            offset = align4(offset + length)

    walk(0, len(data), 0)
    return file_version, strings


def icon_images(ico):
    """{(width, height): (colour count, bit count, image bytes)} of an .ico file."""
    _, _, count = struct.unpack_from("<HHH", ico, 0)
    images = {}
    for index in range(count):
        width, height, colours, _, _, bits, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
        images[(width, height)] = (colours, bits, ico[offset:offset + length])
    return images


def check_executable(check, exe, work):
    image = read_bytes(exe)
    machine, magic, subsystem, os_version, subsystem_version = pe_headers(image)
    check.equal(machine, 0x8664, "machine (x86-64)")
    check.equal(magic, 0x20B, "optional header magic (PE32+)")
    check.equal(subsystem, 2, "subsystem (Windows GUI)")
    imported = imports(exe)
    dlls = sorted(imported)
    foreign = [dll for dll in dlls
               if dll.lower() not in KNOWN_DLLS and not dll.lower().startswith("api-ms-win-")]
    check.equal(foreign, [], "imported DLLs beyond the system's known DLLs (all: %s)" % dlls)
    kernel = [functions for dll, functions in imported.items() if dll.lower() == "kernel32.dll"]
    # Looked up at run time, so that Windows 7 without its loader update starts
    # the program and hears why it stops; the headers and the manifest name the
    # same oldest Windows.
    check.true(kernel and "SetDefaultDllDirectories" not in kernel[0],
               "SetDefaultDllDirectories is imported from kernel32.dll: the program would not start without it")
    manifest = read_bytes(os.path.join(REPO, "resources", "quorrin-patch.manifest")).decode()
    oldest = (6, 0) if "e2011457-1546-43c5-a5fe-008deee3d3f0" in manifest else (6, 1)
    check.equal(os_version, oldest, "operating system version in the headers: the manifest's oldest")
    check.equal(subsystem_version, oldest, "subsystem version in the headers: the manifest's oldest")
    check.true(payload_bytes.MARKER not in image, "the payload marker occurs in the base executable")


def check_resources(check, exe, work):
    entries = pe_resources(read_bytes(exe))
    english = {(LANGUAGE_ENGLISH_US, number): text for number, text in TEXTS.items()}
    check.equal(string_table(entries), english, "string table: (language, id) -> text")
    check.equal(windres_string_table(exe), ("9, 1", TEXTS), "the string table as windres prints it")

    groups = [(name, language, data) for (kind, name, language), data in entries.items() if kind == RT_GROUP_ICON]
    check.equal([name for name, _, _ in groups], [108], "icon groups")
    if groups:
        data = groups[0][2]
        committed = icon_images(read_bytes(os.path.join(REPO, "resources", "quorrin.ico")))
        icons = {name: image for (kind, name, _), image in entries.items() if kind == RT_ICON}
        _, _, count = struct.unpack_from("<HHH", data, 0)
        found = {}
        for index in range(count):
            width, height, colours, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * index)
            found[(width, height)] = (colours, bits, icons.get(icon_id))
        check.equal(sorted(found), [(16, 16), (32, 32)], "icon sizes")
        for size, (colours, bits, image) in sorted(found.items()):
            check.equal((colours, bits), (16, 4), "%dx%d icon colours and bits" % size)
            header = struct.unpack_from("<IiiHH", image or bytes(16), 0)
            check.equal(header, (40, size[0], 2 * size[1], 1, 4), "%dx%d icon bitmap header" % size)
            check.true(size in committed and image == committed[size][2],
                       "%dx%d icon differs from resources/quorrin.ico" % size)

    manifests = [data for (kind, name, _), data in entries.items() if kind == RT_MANIFEST and name == 1]
    check.equal(len(manifests), 1, "manifests with id 1")
    if manifests:
        root = ElementTree.fromstring(manifests[0])
        levels = [node.get("level") for node in root.iter() if node.tag.endswith("}requestedExecutionLevel")]
        check.equal(levels, ["requireAdministrator"], "requested execution level")
        supported = [node.get("Id") for node in root.iter() if node.tag.endswith("}supportedOS")]
        check.true("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in supported and len(supported) == 5,
                   "supportedOS entries, Vista to 10/11: %s" % supported)
        controls = [node.get("version") for node in root.iter()
                    if node.tag.endswith("}assemblyIdentity") and node.get("name") == "Microsoft.Windows.Common-Controls"]
        check.equal(controls, ["6.0.0.0"], "Common Controls dependency")
        dpi = [node.text for node in root.iter() if node.tag.endswith("}dpiAware") or node.tag.endswith("}dpiAwareness")]
        check.equal(len(dpi), 2, "DPI awareness settings")
        code_pages = [node.text for node in root.iter() if node.tag.endswith("}activeCodePage")]
        check.equal(code_pages, ["UTF-8"], "active code page")

    versions = [data for (kind, _, _), data in entries.items() if kind == RT_VERSION]
    check.equal(len(versions), 1, "version resources")
    if versions:
        file_version, strings = version_strings(versions[0])
        check.equal(file_version, (1, 11, 0, 0), "file version")
        check.equal(strings.get("FileDescription"), CAPTION, "FileDescription")
        check.equal(strings.get("ProductVersion"), "1.11", "ProductVersion")


def check_icon_script(check, exe, work):
    generated = os.path.join(work, "regenerated.ico")
    subprocess.run([sys.executable, os.path.join(REPO, "resources", "make_icon.py"), generated], check=True)
    check.true(read_bytes(generated) == read_bytes(os.path.join(REPO, "resources", "quorrin.ico")),
               "resources/make_icon.py no longer draws resources/quorrin.ico; regenerate and commit it")


# --- runs under Wine ----------------------------------------------------------

def unix_path(prefix, windows_path):
    drive, rest = windows_path.split(":\\", 1)
    assert drive.upper() == "C"
    return os.path.join(wine_harness.drive_c(prefix), *rest.split("\\"))


def snapshot(root):
    """{relative path: (content, writable)} of every file under `root`."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root).replace(os.sep, "\\")
            files[relative] = (read_bytes(path), bool(os.stat(path).st_mode & stat.S_IWUSR))
    return files


class Session:
    """What every case shares: the arguments, the prefix booted once that
    each case copies, and the patches and helper programs, each made once by
    whichever case needs it first."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.base_prefix = None
        self.patches = {}
        self.lock = threading.RLock()

    def boot(self):
        self.base_prefix = os.path.join(self.work, "base-prefix")
        wine_harness.boot_prefix(self.base_prefix)

    def close(self):
        if self.base_prefix is not None:
            wine_harness.remove_prefix(self.base_prefix)

    def patch(self, kind):
        """The patch executable of one kind, made once per session."""
        with self.lock:
            if kind not in self.patches:
                self.patches[kind] = self.make_patch(kind)
            return self.patches[kind]

    def make_patch(self, kind):
        path = os.path.join(self.work, kind + ".exe")
        new_dir = os.path.join(self.work, "new-content")
        if not os.path.isdir(new_dir):
            sample_install.write_tree(new_dir, sample_install.new_files())
        new = sample_install.new_files()
        if kind == "full":
            subprocess.run([self.args.mkpatch, "--base", self.args.exe, "--from", new_dir, "--output", path],
                           check=True, stdout=subprocess.DEVNULL)
        elif kind == "delta":
            # Made with the two versions players have beside the new files:
            # the game's program and script travel as delta records.
            olds = []
            for fpan_length in (sample_install.OLD_FPAN_LENGTH, sample_install.OLD_101_FPAN_LENGTH):
                old_dir = os.path.join(self.work, "old-content-%d" % fpan_length)
                sample_install.write_tree(old_dir, sample_install.old_files(fpan_length))
                olds += ["--old", old_dir]
            subprocess.run([self.args.mkpatch, "--base", self.args.exe, "--from", new_dir, "--output", path] + olds,
                           check=True, stdout=subprocess.DEVNULL)
        elif kind == "corrupt":
            # Two good records, then one whose stream holds an invalid symbol.
            records = [
                payload_bytes.file_record(name, payload_bytes.literal_stream(new[name]), len(new[name]))
                for name in (sample_install.GAME_EXE, sample_install.DRIVER_CONFIG)]
            records.append(payload_bytes.file_record(
                sample_install.SCRIPT, payload_bytes.CORRUPT_STREAM, len(new[sample_install.SCRIPT])))
            with open(path, "wb") as out:
                out.write(read_bytes(self.args.exe) + payload_bytes.payload(records))
        elif kind == "evil-name":
            # Two good records, then one whose name steps out of the install.
            records = [
                payload_bytes.file_record(name, payload_bytes.literal_stream(new[name]), len(new[name]))
                for name in (sample_install.GAME_EXE, sample_install.DRIVER_CONFIG)]
            records.append(payload_bytes.file_record("..\\evil.txt", payload_bytes.literal_stream(b"evil"), 4))
            with open(path, "wb") as out:
                out.write(read_bytes(self.args.exe) + payload_bytes.payload(records))
        elif kind == "other":
            # Another patch: the same base, a payload that plants other content.
            other_dir = os.path.join(self.work, "other-content")
            sample_install.write_tree(other_dir, {sample_install.DRIVER_CONFIG: PLANTED})
            subprocess.run([self.args.mkpatch, "--base", self.args.exe, "--from", other_dir, "--output", path],
                           check=True, stdout=subprocess.DEVNULL)
        elif kind == "no-game-exe":
            # Every payload file but the game's program, which a program
            # running from the install folder could be.
            other_dir = os.path.join(self.work, "no-game-exe-content")
            sample_install.write_tree(other_dir, {name: content for name, content in new.items()
                                                  if name != sample_install.GAME_EXE})
            subprocess.run([self.args.mkpatch, "--base", self.args.exe, "--from", other_dir, "--output", path],
                           check=True, stdout=subprocess.DEVNULL)
        elif kind == "base":
            shutil.copyfile(self.args.exe, path)
        elif kind == "signed":
            sign(self.work, self.patch("full"), path)
        elif kind == "signed-flipped":
            # One byte of the first record's packed data, after signing.
            image = bytearray(read_bytes(self.patch("signed")))
            image[image.index(payload_bytes.MARKER) + 200] ^= 0x20
            with open(path, "wb") as out:
                out.write(image)
        return path

    def hold_file(self):
        """The helper that holds a file open, built once per session."""
        with self.lock:
            path = os.path.join(self.work, "hold_file.exe")
            if not os.path.exists(path):
                subprocess.run([MINGW_CC, "-municode", "-O2", "-Wall", "-Wextra", "-Werror", "-static",
                                os.path.join(REPO, "tests", "e2e", "hold_file.c"), "-o", path], check=True)
            return path

    def helper(self, source, output):
        """A helper program or DLL of tests/e2e, compiled once per session."""
        with self.lock:
            path = os.path.join(self.work, output)
            if not os.path.exists(path):
                flags = ["-shared"] if output.endswith(".dll") else []
                subprocess.run([MINGW_GCC, "-O2", "-Wall", "-Werror"] + flags +
                               [os.path.join(REPO, "tests", "e2e", source), "-o", path], check=True)
            return path


class Lane:
    """Where one case runs while another runs in the other lane: a display
    of its own and a prefix copy of its own (so a wineserver of its own),
    and a folder for its logs. The cases call it as they would the session."""

    def __init__(self, session, number):
        self.session = session
        self.args = session.args
        self.work = os.path.join(session.work, "lane-%d" % number)
        os.makedirs(self.work)
        self.display = wine_harness.Display()
        self.notes = []  # said of the case running now, printed with its result

    def patch(self, kind):
        return self.session.patch(kind)

    def hold_file(self):
        return self.session.hold_file()

    def helper(self, source, output):
        return self.session.helper(source, output)

    def prefix(self):
        """A fresh copy of the booted prefix."""
        case_prefix = os.path.join(self.work, "case-prefix")
        wine_harness.remove_prefix(case_prefix)
        wine_harness.copy_prefix(self.session.base_prefix, case_prefix)
        return case_prefix

    def close(self):
        wine_harness.remove_prefix(os.path.join(self.work, "case-prefix"))
        self.display.close()

    def run_helper(self, prefix, program, arguments):
        """Runs a console program inside the prefix, on the display and the
        wineserver of a patch that is running: (exit status, output)."""
        env = wine_harness.program_environment(prefix, self.display.name)
        env["WINEDEBUG"] = "-all"
        result = subprocess.run([wine_harness.WINE, program] + arguments, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                timeout=wine_harness.BOX_DEADLINE)
        return result.returncode, result.stdout

    def run(self, prefix, kind, answers, name, during=None, dll_overrides=""):
        program = unix_path(prefix, PATCH_PROGRAM)
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copyfile(self.patch(kind), program)
        log_path = os.path.join(self.work, name + ".log")
        run = wine_harness.run_program(prefix, self.display.name, PATCH_PROGRAM, answers, log_path, during,
                                       dll_overrides)
        if run.attempts > 1:
            self.notes.append("(%s: the first start showed no window; started again)" % name)
        return run


def install_sample(prefix, windows_dir, read_only=(), fpan_length=sample_install.OLD_FPAN_LENGTH):
    root = unix_path(prefix, windows_dir)
    sample_install.write_tree(root, sample_install.old_files(fpan_length))
    for name in read_only:
        os.chmod(sample_install.local_path(root, name), 0o444)
    return root


def installed_prefix(session):
    """A fresh prefix whose registry names INSTALL_DIR (32-bit view), with the
    sample 1.00 install there: the start of most cases. Returns the prefix and
    the install's folder on the host."""
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
    return prefix, install_sample(prefix, INSTALL_DIR)


def check_run(check, run, boxes, traces_expected=None):
    for problem in run.problems:
        check.true(False, "driving the run: " + problem)
    check.equal(run.exit_status, 0, "exit status")
    check.equal(run.boxes, boxes, "message boxes (caption, text), in order")
    if traces_expected is not None:
        check.equal(run.traces, traces_expected, "trace lines")


def check_untouched(check, before, root):
    after = snapshot(root)
    check.equal(sorted(after), sorted(before), "files of the install")
    changed = [name for name in before if after.get(name) != before[name]]
    check.equal(changed, [], "files changed")


def expected_patched_install(old, new, read_only=()):
    """The install after a successful run: every payload file new (and
    writable), its .bak the old file, everything else as it was."""
    expected = {name: (content, name not in read_only) for name, content in old.items()}
    for name, content in new.items():
        expected[name] = (content, True)
        if name in old:
            expected[name + ".bak"] = (old[name], None)
    return expected


def describe_difference(actual, expected):
    """What differs between two snapshots. A backup is compared by content
    only: a copy takes over the read-only attribute of its original."""
    lines = []
    for name in sorted(set(actual) | set(expected)):
        if name not in actual:
            lines.append("missing " + name)
        elif name not in expected:
            lines.append("unexpected " + name)
        elif name.endswith(".bak") and actual[name][0] == expected[name][0]:
            continue
        elif actual[name] != expected[name]:
            content, writable = actual[name]
            lines.append("differs %s (%d bytes, writable %s)" % (name, len(content), writable))
    return lines


def case_answer_no(session, check):
    prefix, root = installed_prefix(session)
    before = snapshot(root)
    run = session.run(prefix, "full", [NO], "answer-no")
    check_run(check, run, [CONFIRM], traces_expected=[])
    check_untouched(check, before, root)
    return run


def case_not_installed(view):
    def case(session, check):
        prefix = session.prefix()
        if view:
            wine_harness.set_install_dir(prefix, INSTALL_DIR, view)
        root = install_sample(prefix, INSTALL_DIR)
        before = snapshot(root)
        run = session.run(prefix, "full", [YES, OK], "not-installed")
        check_run(check, run, [CONFIRM, NOT_INSTALLED], traces_expected=[])
        check_untouched(check, before, root)
        return run
    return case


def case_found_through_32_bit_view(session, check):
    """The 64-bit view names another directory: only the 32-bit one is patched."""
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, DECOY_DIR, 64)
    wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
    root = install_sample(prefix, INSTALL_DIR)
    decoy = install_sample(prefix, DECOY_DIR)
    decoy_before = snapshot(decoy)
    run = session.run(prefix, "full", [YES, OK], "found-32")
    check_run(check, run, [CONFIRM, APPLIED])
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [], "the install found through the 32-bit view")
    check_untouched(check, decoy_before, decoy)
    return run


def case_long_cyrillic_install_dir(session, check):
    """An install directory whose paths are short as Windows counts them and
    long in bytes: every file is patched."""
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, CYRILLIC_INSTALL_DIR, 32)
    root = install_sample(prefix, CYRILLIC_INSTALL_DIR)
    run = session.run(prefix, "full", [YES, OK], "long-cyrillic")
    check_run(check, run, [CONFIRM, APPLIED])
    check.true(BAD_NAME_LINE not in run.traces, "no name refused as too long: %r" % run.traces)
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [],
                "every payload file replaced, each old one in its .bak, nothing else left")
    return run


def case_success_and_second_run(session, check):
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
    read_only = (sample_install.DRIVER_CONFIG,)  # as a copy from a CD leaves it
    root = install_sample(prefix, INSTALL_DIR, read_only)
    old, new = sample_install.old_files(), sample_install.new_files()
    expected = expected_patched_install(old, new, read_only)

    run = session.run(prefix, "full", [YES, OK], "success")
    check_run(check, run, [CONFIRM, APPLIED])
    check.true(FPAN_SIZE_LINE in run.traces, "trace line %r missing: %r" % (FPAN_SIZE_LINE, run.traces))
    check.equal(describe_difference(snapshot(root), expected), [],
                "every payload file replaced, each old one in its .bak, nothing else left")

    # Run again, as the failure text advises: the backups keep the originals
    # and the old script's size is still known.
    second = session.run(prefix, "full", [YES, OK], "second-run")
    check_run(check, second, [CONFIRM, APPLIED])
    check.true(FPAN_SIZE_LINE in second.traces,
               "second run: trace line %r missing: %r" % (FPAN_SIZE_LINE, second.traces))
    check.equal(describe_difference(snapshot(root), expected), [], "after a second run")
    return second


def refused_before_any_change(session, check, kind, line):
    """Runs the patch of `kind` on the sample install: text 3 with `line` in
    the trace, and the install as it was."""
    prefix, root = installed_prefix(session)
    before = snapshot(root)
    run = session.run(prefix, kind, [YES, OK], kind)
    check_run(check, run, [CONFIRM, FAILED])
    check.true(line in run.traces, "trace line %r missing: %r" % (line, run.traces))
    check_untouched(check, before, root)
    return run, root


def case_delta_unknown_version(session, check):
    """A delta patch on an install whose program is none of the versions the
    patch was made against: text 3, nothing changed, the file named."""
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
    root = install_sample(prefix, INSTALL_DIR)
    program = sample_install.local_path(root, sample_install.GAME_EXE)
    with open(program, "r+b") as changed:
        changed.seek(1000)
        byte = changed.read(1)
        changed.seek(1000)
        changed.write(bytes([byte[0] ^ 0x01]))
    before = snapshot(root)
    run = session.run(prefix, "delta", [YES, OK], "delta-unknown-version")
    check_run(check, run, [CONFIRM, FAILED])
    line = "file to patch is not a version this patch updates: %s\\%s\n" % (INSTALL_DIR, sample_install.GAME_EXE)
    check.true(line in run.traces, "trace line %r missing: %r" % (line, run.traces))
    check_untouched(check, before, root)
    return run


def case_corrupt_stream(session, check):
    """The last record's one-byte stream claims the whole script: a length no
    stream of one byte can give, found in the payload before any file
    changes."""
    return refused_before_any_change(session, check, "corrupt", CORRUPT_LINE)[0]


def case_evil_name(session, check):
    """A record named to step out of the install, behind two good ones: the
    patch refuses the payload before it changes any file, and mkpatch's
    --list and --check refuse it with the line the patch traces."""
    run, root = refused_before_any_change(session, check, "evil-name", BAD_NAME_LINE)
    check.true(not os.path.exists(os.path.join(os.path.dirname(root), "evil.txt")), "nothing written outside")
    for mode in ("--list", "--check"):
        listed = subprocess.run([session.args.mkpatch, mode, session.patch("evil-name")], capture_output=True,
                                text=True)
        check.equal(listed.returncode, 1, "mkpatch %s of the patch the program refuses" % mode)
        check.true(BAD_NAME_LINE.strip() in listed.stderr, "mkpatch %s says why: %r" % (mode, listed.stderr))
    return run


def case_no_payload(session, check):
    """The base executable itself: the marker scan must not stop inside it."""
    prefix, root = installed_prefix(session)
    before = snapshot(root)
    run = session.run(prefix, "base", [YES, OK], "no-payload")
    check_run(check, run, [CONFIRM, FAILED], traces_expected=[OWN_USER_LINE, NO_PAYLOAD_LINE])
    check_untouched(check, before, root)
    return run


def split_savegames(files):
    """(the savegame files, the rest) of a snapshot."""
    savegames = {name: entry for name, entry in files.items() if name.startswith("savegame.")}
    rest = {name: entry for name, entry in files.items() if not name.startswith("savegame.")}
    return savegames, rest


def check_migrated_savegames(check, mksavegames, root, originals, fields, fpan_length):
    """After a first run: each savegame in the form mksavegames computes, its
    offsets where --expect puts them and its timer block last; the malformed
    one as it was, with no backup made; every other original in its .bak; no
    temporary file left."""
    files = {name: content for name, (content, _) in split_savegames(snapshot(root))[0].items()}
    check.equal(sorted(files), sorted(list(originals) + [name + ".bak" for name in originals
                                                         if fields[name] is not None]),
                "savegame files")
    verdicts = sample_savegames.check_output(mksavegames, root, fpan_length)
    for name, original in sorted(originals.items()):
        content = files.get(name, b"")
        if fields[name] is not None:
            check.true(files.get(name + ".bak") == original, name + ".bak does not hold the original")
        if fields[name] is None:
            check.true(content == original, name + " (malformed) is not byte-identical to before")
            continue
        check.equal(verdicts.get(name), "as expected", "mksavegames --check of " + name)
        wrong = [(field.what, field.old, field.new, sample_savegames.stored(content, field.at))
                 for field in fields[name] if sample_savegames.stored(content, field.at) != field.new]
        check.equal(wrong, [], name + ": offsets unlike --expect (what, old, expected, found)")
        before, after = sample_savegames.block_tags(original), sample_savegames.block_tags(content)
        check.true(before[0] == sample_savegames.TAG_TIMER, name + ": the sample's timer block is not first")
        check.equal(after, [tag for tag in before if tag != sample_savegames.TAG_TIMER] + [sample_savegames.TAG_TIMER],
                    name + ": block tags, the timer block moved last")


def case_savegames(with_malformed, fpan_length, second_run=False, install_dir=INSTALL_DIR, kind="full"):
    """A sample install with the sample savegames: the run migrates each one
    as mksavegames computes it apart from the patch; a malformed one is left
    as it was, and makes the run end with text 6."""
    def case(session, check):
        prefix = session.prefix()
        wine_harness.set_install_dir(prefix, install_dir, 32)
        root = install_sample(prefix, install_dir, fpan_length=fpan_length)
        mksavegames = session.args.mksavegames
        originals = sample_savegames.write(mksavegames, root, with_malformed)
        fields = sample_savegames.expectations(mksavegames, root, fpan_length)
        if kind == "delta":
            listed = subprocess.run([session.args.mkpatch, "--list", session.patch(kind)], capture_output=True,
                                    text=True).stdout
            check.true(listed.count(" delta from ") >= 2, "the program and the script as delta records: %r" % listed)

        run = session.run(prefix, kind, [YES, OK], "savegames")
        check_run(check, run, [CONFIRM, SAVEGAMES_FAILED if with_malformed else APPLIED])
        size_line = " original fpan.s size is %d\n" % fpan_length
        check.true(size_line in run.traces, "trace line %r missing: %r" % (size_line, run.traces))
        check.equal(sample_savegames.stage_traces(run.traces),
                    sample_savegames.expected_stage_traces(install_dir, originals, fpan_length, fields),
                    "trace lines of the savegame stage")
        check_migrated_savegames(check, mksavegames, root, originals, fields, fpan_length)
        expected = expected_patched_install(sample_install.old_files(fpan_length), sample_install.new_files())
        check.equal(describe_difference(split_savegames(snapshot(root))[1], expected), [],
                    "game files besides the savegames")
        if not second_run:
            return run

        # Migrated savegames are up to date: a second run finds nothing to
        # change in each one, and leaves it and its backup, the original, as
        # the first run left them.
        migrated = split_savegames(snapshot(root))[0]
        second = session.run(prefix, kind, [YES, OK], "savegames-second-run")
        check_run(check, second, [CONFIRM, APPLIED])
        unchanged = "  nothing to migrate: savegame and backup left as they are\n"
        check.equal([line for line in sample_savegames.stage_traces(second.traces) if line != unchanged],
                    sample_savegames.expected_stage_traces(install_dir, originals, fpan_length, fields,
                                                           migrated_before=True),
                    "second run: trace lines of the savegame stage")
        check.equal(second.traces.count(unchanged), len(originals), "second run: savegames found unchanged")
        after = split_savegames(snapshot(root))[0]
        check.equal(sorted(after), sorted(migrated), "second run: savegame files")
        changed = [name for name in migrated if after.get(name) != migrated[name]]
        check.equal(changed, [], "second run: savegames or backups changed")
        lost = [name for name in originals if after.get(name + ".bak", (None,))[0] != originals[name]]
        check.equal(lost, [], "second run: backups that no longer hold the original")
        return second
    return case


def local_app_data(prefix):
    """LocalAppData as Wine gives it (C:\\users\\<user>\\AppData\\Local)."""
    output = wine_harness.wine_output(prefix, ["cmd", "/c", "echo", "%LOCALAPPDATA%"]).strip()
    if not output.lower().startswith("c:\\users\\"):
        raise CaseFailure("unexpected LocalAppData %r" % output)
    return output


PLAYER_CONFIG = b"; the player's own settings\r\ndevice00 = on\r\nvsync = off\r\n"


def case_virtual_store(session, check):
    """The player ran the game unelevated: Windows keeps their savegames and
    the driverconfig.txt the game wrote in the VirtualStore folder. They are
    migrated exactly as the same savegames in the install directory, and the
    game's copy is moved aside so that the game reads the patched file."""
    prefix, root = installed_prefix(session)
    store_dir = local_app_data(prefix) + "\\VirtualStore" + INSTALL_DIR[2:]
    store = unix_path(prefix, store_dir)
    os.makedirs(store)
    mksavegames = session.args.mksavegames
    fpan_length = sample_install.OLD_FPAN_LENGTH
    originals = sample_savegames.write(mksavegames, root, False)
    check.equal(sample_savegames.write(mksavegames, store, False), originals, "the same savegames in both folders")
    fields = sample_savegames.expectations(mksavegames, root, fpan_length)
    sample_install.write_tree(store, {sample_install.DRIVER_CONFIG: PLAYER_CONFIG})

    run = session.run(prefix, "full", [YES, OK], "virtual-store")
    check_run(check, run, [CONFIRM, APPLIED])
    check.true(OWN_USER_LINE in run.traces, "trace line %r missing: %r" % (OWN_USER_LINE, run.traces))
    expected_traces = (sample_savegames.expected_stage_traces(INSTALL_DIR, originals, fpan_length, fields) +
                       sample_savegames.expected_stage_traces(store_dir, originals, fpan_length, fields)[1:])
    check.equal(sample_savegames.stage_traces(run.traces), expected_traces,
                "trace lines of the savegame stage: the install directory, then the VirtualStore folder")
    check_migrated_savegames(check, mksavegames, root, originals, fields, fpan_length)
    check_migrated_savegames(check, mksavegames, store, originals, fields, fpan_length)
    installed, stored = split_savegames(snapshot(root))[0], split_savegames(snapshot(store))[0]
    check.true({name: content for name, (content, _) in installed.items()} ==
               {name: content for name, (content, _) in stored.items()},
               "the savegames of the VirtualStore folder differ from the same ones in the install directory")
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(split_savegames(snapshot(root))[1], expected), [],
                "game files besides the savegames")
    config = sample_install.DRIVER_CONFIG
    check.equal(sorted(split_savegames(snapshot(store))[1]), [config + ".bak"],
                "the VirtualStore folder besides the savegames: the game's copy moved aside")
    check.true(snapshot(store).get(config + ".bak", (None,))[0] == PLAYER_CONFIG,
               config + ".bak in the VirtualStore folder is not the player's copy")

    # A second run keeps every backup of the first, in both folders, and the
    # settings the game wrote in the VirtualStore folder after the first run.
    sample_install.write_tree(store, {config: b"; written under 1.11\r\n"})
    before_root, before_store = snapshot(root), snapshot(store)
    second = session.run(prefix, "full", [YES, OK], "virtual-store-second-run")
    check_run(check, second, [CONFIRM, APPLIED])
    check.equal(describe_difference(snapshot(root), before_root), [], "second run: the install directory changed")
    check.equal(describe_difference(snapshot(store), before_store), [], "second run: the VirtualStore folder changed")
    return second


def start_hold(session, prefix, arguments):
    """Starts hold_file.exe from C:\\hold with `arguments` and waits until it
    holds its file (it creates C:\\hold\\holding then). Returns the folder
    on the host and the running helper."""
    hold_dir = unix_path(prefix, "C:\\hold")
    os.makedirs(hold_dir)
    shutil.copyfile(session.hold_file(), os.path.join(hold_dir, "hold_file.exe"))
    helper = wine_harness.start_program(prefix, session.display.name, ["C:\\hold\\hold_file.exe"] + arguments)
    deadline = time.monotonic() + wine_harness.BOX_DEADLINE
    while not os.path.exists(os.path.join(hold_dir, "holding")):
        if helper.poll() is not None or time.monotonic() > deadline:
            raise CaseFailure("the helper did not take hold (%r, status %r)" % (arguments, helper.poll()))
        time.sleep(0.05)
    return hold_dir, helper


def case_script_held(hold_milliseconds):
    """The game's script held open, as a running game holds it (shared for
    reading): for the whole run, nothing changes and text 3 is shown; for
    1.5 s from when the run meets it, the run waits and patches everything."""
    def case(session, check):
        prefix, root = installed_prefix(session)
        before = snapshot(root)
        script = INSTALL_DIR + "\\" + sample_install.SCRIPT
        release = [] if hold_milliseconds is None else ["C:\\hold\\release", str(hold_milliseconds)]
        hold_dir, helper = start_hold(session, prefix, [script, "C:\\hold\\holding"] + release)

        waiting = "file in use, waiting: %s\n" % script
        name = "script-held-%s" % ("whole-run" if hold_milliseconds is None else hold_milliseconds)
        log_path = os.path.join(session.work, name + ".log")
        if os.path.exists(log_path):
            os.remove(log_path)
        run_ended = threading.Event()

        def release_once_met():
            # The hold lasts from the moment the run first meets it.
            while not run_ended.wait(0.05):
                if os.path.exists(log_path) and "file in use, waiting" in wine_harness.read_log(log_path):
                    with open(os.path.join(hold_dir, "release"), "wb"):
                        pass
                    return

        watcher = threading.Thread(target=release_once_met)
        watcher.start()
        try:
            run = session.run(prefix, "full", [YES, OK], name)
        finally:
            run_ended.set()
            watcher.join()
            if helper.poll() is None:
                helper.kill()
            helper.wait()
        check.true(waiting in run.traces, "trace line %r missing: %r" % (waiting, run.traces))
        if hold_milliseconds is None:
            check_run(check, run, [CONFIRM, FAILED])
            check.equal(run.traces[-1:], ["file to patch is in use: %s (error 32)\n" % script], "the last trace line")
            check_untouched(check, before, root)
        else:
            check_run(check, run, [CONFIRM, APPLIED])
            expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
            check.equal(describe_difference(snapshot(root), expected), [], "every payload file replaced")
        return run
    return case


def case_held_sharing_delete(session, check):
    """A program holds the script for the whole run, shared for reading and
    deletion, as sync and backup tools hold the files they watch: staging can
    hold it too, and only the commit meets the other program. The replace
    either goes through (a rename that works on an open file) or fails, and
    then everything committed before is undone: every game file new, or every
    file as it was with text 3; never a mix."""
    prefix, root = installed_prefix(session)
    before = snapshot(root)
    script = INSTALL_DIR + "\\" + sample_install.SCRIPT
    _, helper = start_hold(session, prefix, ["--share-delete", script, "C:\\hold\\holding"])
    try:
        run = session.run(prefix, "full", [YES, OK], "held-sharing-delete")
    finally:
        if helper.poll() is None:
            helper.kill()
        helper.wait()
    if run.boxes[-1:] == [FAILED]:
        check_run(check, run, [CONFIRM, FAILED])
        check_untouched(check, before, root)
        replaced = "couldn't replace file to patch: %s" % script
        check.true(any(line.startswith(replaced) for line in run.traces),
                   "trace line %r missing: %r" % (replaced, run.traces))
    else:
        check_run(check, run, [CONFIRM, APPLIED])
        expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
        check.equal(describe_difference(snapshot(root), expected), [], "every payload file replaced")
    return run


def sign(work, source, target):
    """Signs `source` into `target` with a self-signed test certificate, SHA-256,
    as an author signs a finished patch (without the timestamp, which needs a
    timestamp server)."""
    key, certificate = os.path.join(work, "sign.key"), os.path.join(work, "sign.crt")
    if not os.path.exists(certificate):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", certificate, "-days", "2", "-subj", "/CN=Quorrin patch test"],
                       check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256",
                    "-n", "Quorrin Patch v1.11", "-in", source, "-out", target], check=True, capture_output=True)


def case_signed(session, check):
    """The finished patch signed: the certificate table behind the payload is
    never read as records, and the patch installs."""
    prefix, root = installed_prefix(session)
    run = session.run(prefix, "signed", [YES, OK], "signed")
    check_run(check, run, [CONFIRM, APPLIED])
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [], "every payload file replaced")
    return run


def case_signed_flipped(session, check):
    """A byte of the payload flipped after signing: refused, nothing changed."""
    prefix, root = installed_prefix(session)
    before = snapshot(root)
    run = session.run(prefix, "signed-flipped", [YES, OK], "signed-flipped")
    check_run(check, run, [CONFIRM, FAILED])
    check.equal(run.traces[-1:], [DAMAGED_LINE], "the last trace line")
    check_untouched(check, before, root)
    return run


def case_mkpatch_exe(session, check):
    """mkpatch.exe under Wine against mkpatch on the same folder (a name with
    letters beyond ASCII among them): the same bytes; also against two older
    installs, where a file that both hold in versions of their own goes as
    its changes, coded on a second thread."""
    prefix = session.prefix()
    work = os.path.join(wine_harness.drive_c(prefix), "author")
    new_dir = os.path.join(work, "new")
    sample_install.write_tree(new_dir, sample_install.new_files())
    with open(os.path.join(new_dir, "data", "ui", "cr\u00e9dits-\u00fc.txt"), "wb") as out:
        out.write("Quorrin 1.11, \u00e9dition\r\n".encode())
    movie = sample_install.script("movie", 300000)
    with open(os.path.join(new_dir, "data", "intro.mov"), "wb") as out:
        out.write(movie)
    for number, fpan_length in ((1, sample_install.OLD_FPAN_LENGTH), (2, sample_install.OLD_101_FPAN_LENGTH)):
        old_files = sample_install.old_files(fpan_length)
        old_files["data\\intro.mov"] = movie[:1000 * number] + movie[1000 * number + 64:]
        sample_install.write_tree(os.path.join(work, "old%d" % number), old_files)
    shutil.copyfile(session.args.exe, os.path.join(work, "base.exe"))
    # Each mode as mkpatch and as mkpatch.exe take it.
    older = (["--old", os.path.join(work, "old1"), "--old", os.path.join(work, "old2")],
             ["--old", "C:\\author\\old1", "--old", "C:\\author\\old2"])
    for mode, windows_mode in (([], []), (["--fast"], ["--fast"]), older):
        linux = os.path.join(session.work, "linux-mkpatch.exe")
        subprocess.run([session.args.mkpatch, "--base", os.path.join(work, "base.exe"), "--from", new_dir,
                        "--output", linux] + mode, check=True, stdout=subprocess.DEVNULL)
        if mode is older[0]:
            listed = subprocess.run([session.args.mkpatch, "--list", linux], capture_output=True, text=True)
            forms = listed.stdout.split("  data\\intro.mov\n", 1)[-1].splitlines()[:3]
            check.equal([" delta from " in line for line in forms], [True, True, False],
                        "two forms of intro.mov: " + listed.stdout)
        built = subprocess.run([wine_harness.WINE, session.args.mkpatch_exe, "--base", "C:\\author\\base.exe",
                                "--from", "C:\\author\\new", "--output", "C:\\author\\patch.exe"] + windows_mode,
                               env=wine_harness.base_environment(prefix), capture_output=True, text=True,
                               timeout=600)
        check.equal(built.returncode, 0, "mkpatch.exe %s exit status (%s)" % (" ".join(windows_mode), built.stderr[-300:]))
        windows = os.path.join(work, "patch.exe")
        check.true(os.path.exists(windows) and read_bytes(windows) == read_bytes(linux),
                   "mkpatch.exe %s wrote the same bytes as mkpatch" % " ".join(windows_mode))
        listed = subprocess.run([wine_harness.WINE, session.args.mkpatch_exe, "--check", "C:\\author\\patch.exe"],
                                env=wine_harness.base_environment(prefix), capture_output=True, text=True, timeout=600)
        check.equal(listed.returncode, 0, "mkpatch.exe --check %s (%s)" % (" ".join(windows_mode), listed.stderr[-300:]))
    wine_harness.kill_server(prefix)


def check_signing_on_host(check, args, work):
    """The dry run on a signed patch, and mkpatch on a signed base."""
    new_dir = os.path.join(work, "host-new")
    sample_install.write_tree(new_dir, sample_install.new_files())
    patch, signed = os.path.join(work, "host-patch.exe"), os.path.join(work, "host-signed.exe")
    subprocess.run([args.mkpatch, "--base", args.exe, "--from", new_dir, "--output", patch], check=True,
                   stdout=subprocess.DEVNULL)
    sign(work, patch, signed)
    listed = subprocess.run([args.mkpatch, "--check", signed], capture_output=True, text=True)
    check.equal(listed.returncode, 0, "mkpatch --check of the signed patch")
    check.true("trailer: the sum holds; signed" in listed.stdout, "--check output: " + listed.stdout)
    flipped = os.path.join(work, "host-flipped.exe")
    image = bytearray(read_bytes(signed))
    image[image.index(payload_bytes.MARKER) + 200] ^= 0x20
    with open(flipped, "wb") as out:
        out.write(image)
    for name, own_file, status in (("signed", signed, 0), ("flipped after signing", flipped, 1)):
        root = os.path.join(work, "host-install-" + name.split()[0])
        sample_install.write_tree(root, sample_install.old_files())
        before = snapshot(root)
        run = subprocess.run([args.host, "--install-dir", root, "--own-file", own_file], capture_output=True, text=True)
        check.equal(run.returncode, status, "host run of the %s patch: exit status" % name)
        if status == 0:
            expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
            check.equal(describe_difference(snapshot(root), expected), [], "host run of the signed patch")
        else:
            check.equal(run.stderr, DAMAGED_LINE, "host run of the %s patch: trace" % name)
            check_untouched(check, before, root)
    signed_base = os.path.join(work, "signed-base.exe")
    sign(work, args.exe, signed_base)
    refused = subprocess.run([args.mkpatch, "--base", signed_base, "--from", new_dir, "--output",
                              os.path.join(work, "never.exe")], capture_output=True, text=True)
    check.equal((refused.returncode, refused.stderr),
                (1, "mkpatch: base %s is already signed: sign the finished patch, after mkpatch, instead\n" % signed_base),
                "mkpatch on a signed base")
    check.true(not os.path.exists(os.path.join(work, "never.exe")), "no output from a refused base")
def case_planted_dll(session, check):
    """A DLL put beside the patch under the name of one its first box loads:
    with Wine told to prefer such a DLL where it finds one, it never runs."""
    prefix, root = installed_prefix(session)
    planted = os.path.join(os.path.dirname(unix_path(prefix, PATCH_PROGRAM)), "uxtheme.dll")
    os.makedirs(os.path.dirname(planted), exist_ok=True)
    shutil.copyfile(session.helper("marker_dll.c", "marker.dll"), planted)
    run = session.run(prefix, "full", [YES, OK], "planted-dll", dll_overrides="uxtheme=n,b")
    check_run(check, run, [CONFIRM, APPLIED])
    check.true(not os.path.exists(unix_path(prefix, MARKER)), "the planted uxtheme.dll ran inside the patch")
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [], "the install")
    return run


def case_swap_during_confirmation(session, check):
    """While the confirmation is up, another program tries to put another
    patch under the running patch's name: it cannot, and the payload that is
    installed is the running patch's own."""
    prefix, root = installed_prefix(session)
    folder = os.path.dirname(unix_path(prefix, PATCH_PROGRAM))
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(session.helper("swap_helper.c", "swap-helper.exe"), os.path.join(folder, "swap-helper.exe"))
    shutil.copyfile(session.patch("other"), os.path.join(folder, "other.exe"))
    downloads = PATCH_PROGRAM.rsplit("\\", 1)[0]
    outcome = {}

    def swap():
        outcome["status"], outcome["output"] = session.run_helper(
            prefix, downloads + "\\swap-helper.exe",
            [PATCH_PROGRAM, downloads + "\\aside.exe", downloads + "\\other.exe"])

    run = session.run(prefix, "full", [YES, OK], "swap", during={0: swap})
    check_run(check, run, [CONFIRM, APPLIED])
    check.equal(outcome.get("status"), 0, "the other program's swap (output: %r)" % outcome.get("output"))
    check.true(not os.path.exists(os.path.join(folder, "aside.exe")), "the running patch was renamed aside")
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [], "the install holds the running patch's payload")
    return run


def case_two_runs(session, check):
    """The patch started again while its first run waits at the
    confirmation: the second run says why in its trace and ends at once with
    no box; the first one, answered afterwards, patches as ever."""
    prefix, root = installed_prefix(session)
    second = {}

    def start_second():
        env = wine_harness.program_environment(prefix, session.display.name)
        try:
            result = subprocess.run([wine_harness.WINE, PATCH_PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    timeout=wine_harness.BOX_DEADLINE)
        except subprocess.TimeoutExpired as expired:
            second["status"], log = None, (expired.stderr or b"")
        else:
            second["status"], log = result.returncode, result.stderr
        second["boxes"], second["traces"] = wine_harness.parse_log(log.decode("utf-8", errors="replace"))

    run = session.run(prefix, "full", [YES, OK], "two-runs", during={0: start_second})
    check_run(check, run, [CONFIRM, APPLIED])
    check.equal(second.get("status"), 0, "the second run's exit status (None: it did not end)")
    check.equal(second.get("boxes"), [], "the second run's boxes")
    check.equal(second.get("traces"), [ANOTHER_RUN_LINE], "the second run's trace lines")
    check.true(ANOTHER_RUN_LINE not in run.traces, "the first run says another run is under way")
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(root), expected), [], "the install, after the first run")
    return run


def case_program_running_from_install(session, check):
    """A program started from the install folder (a tool of the game's, a
    second copy of it) runs the whole time: it may have any file of the game
    open at any moment, so the patch waits for it, then gives up with text 3,
    having changed nothing, and its trace names the program."""
    prefix, root = installed_prefix(session)
    program = INSTALL_DIR + "\\tools\\editor.exe"
    os.makedirs(os.path.join(root, "tools"))
    shutil.copyfile(session.hold_file(), unix_path(prefix, program))
    hold_dir = unix_path(prefix, "C:\\hold")
    os.makedirs(hold_dir)
    with open(os.path.join(hold_dir, "dummy.txt"), "wb") as dummy:
        dummy.write(b"held by nothing that matters\r\n")
    before = snapshot(root)
    # Holds a file outside the install until it is ended: it only has to run.
    helper = wine_harness.start_program(prefix, session.display.name,
                                        [program, "C:\\hold\\dummy.txt", "C:\\hold\\running"])
    try:
        deadline = time.monotonic() + wine_harness.BOX_DEADLINE
        while not os.path.exists(os.path.join(hold_dir, "running")):
            if helper.poll() is not None or time.monotonic() > deadline:
                raise CaseFailure("the program in the install folder did not start (status %r)" % helper.poll())
            time.sleep(0.05)
        run = session.run(prefix, "no-game-exe", [YES, OK], "program-running")
    finally:
        if helper.poll() is None:
            helper.kill()
        helper.wait()
    check_run(check, run, [CONFIRM, FAILED])
    check.true(any(program.lower() in line.lower() for line in run.traces),
               "no trace line names %s: %r" % (program, run.traces))
    check_untouched(check, before, root)
    return run


def plant_link(path, target):
    """A Unix symbolic link at `path`, as Wine shows a link made by another user."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(target, path)


def check_link(check, path, target):
    check.true(os.path.islink(path) and os.readlink(path) == target, "the link %s is gone or changed" % path)


def case_link(name):
    """A link planted in the install directory points out of it: the
    elevated run writes and deletes nothing through it."""
    def case(session, check):
        prefix, root = installed_prefix(session)
        mksavegames = session.args.mksavegames
        originals = sample_savegames.write(mksavegames, root, False)
        outside = unix_path(prefix, "C:\\windows\\quorrin-outside")
        victim = os.path.join(outside, "victim.bin")
        sample_install.write_tree(outside, {"victim.bin": b"outside file\r\n",
                                            "ui\\driverconfig.txt": b"outside config\r\n"})
        before = snapshot(outside)
        if name == "backup":
            link, target = os.path.join(root, "savegame.000.bak"), victim
            boxes = [CONFIRM, SAVEGAMES_FAILED]
        elif name == "folder":
            link, target = sample_install.local_path(root, "data\\ui"), os.path.join(outside, "ui")
            shutil.rmtree(link)
            boxes = [CONFIRM, FAILED]
        else:
            link, target = os.path.join(root, "savegame.005.tmp"), victim
            boxes = [CONFIRM, APPLIED]
        plant_link(link, target)
        run = session.run(prefix, "full", [YES, OK], "link-" + name)
        check_run(check, run, boxes)
        check.equal(describe_difference(snapshot(outside), before), [], "the files outside the install")
        check_link(check, link, target)
        if name == "backup":
            check.true(SAVEGAME_LINK_LINE in run.traces, "trace line %r missing: %r" % (SAVEGAME_LINK_LINE, run.traces))
            with open(os.path.join(root, "savegame.000"), "rb") as savegame:
                check.true(savegame.read() == originals["savegame.000"], "savegame.000 is not as it was")
        elif name == "folder":
            check.true(LINK_LINE in run.traces, "trace line %r missing: %r" % (LINK_LINE, run.traces))
        return run
    return case


def case_install_dir_linked(session, check):
    """A game moved to another folder and linked back from its old place is
    still the game: it is patched where it lies."""
    prefix = session.prefix()
    wine_harness.set_install_dir(prefix, INSTALL_DIR, 32)
    moved = install_sample(prefix, "C:\\Moved\\Quorrin")
    plant_link(unix_path(prefix, INSTALL_DIR), moved)
    run = session.run(prefix, "full", [YES, OK], "install-dir-linked")
    check_run(check, run, [CONFIRM, APPLIED])
    expected = expected_patched_install(sample_install.old_files(), sample_install.new_files())
    check.equal(describe_difference(snapshot(moved), expected), [], "the moved install")
    return run


STATIC_CASES = [
    ("executable: PE32+ GUI, known system DLLs only, DLL search restricted, no marker", check_executable),
    ("executable: resources", check_resources),
    ("icon script draws the committed icon", check_icon_script),
    ("host: a signed patch installs, a byte flipped after signing changes nothing; a signed base is refused",
     check_signing_on_host),
]
WINE_CASES = [
    ("wine: answer No", case_answer_no),
    ("wine: not installed, no key", case_not_installed(None)),
    ("wine: not installed, key only in the 64-bit view", case_not_installed(64)),
    ("wine: found through the 32-bit view", case_found_through_32_bit_view),
    ("wine: success, then a second run", case_success_and_second_run),
    ("wine: corrupt last record behind two good ones changes nothing", case_corrupt_stream),
    ("wine: a record named ..\\evil.txt behind two good ones changes nothing", case_evil_name),
    ("wine: executable without a payload", case_no_payload),
    ("wine: savegames of 1.00, 1.01, 1.11 and a malformed one: text 6",
     case_savegames(True, sample_install.OLD_FPAN_LENGTH)),
    ("wine: savegames without the malformed one: text 4, then a second run changes none",
     case_savegames(False, sample_install.OLD_FPAN_LENGTH, second_run=True)),
    ("wine: savegames without a version, in an install at 1.01, migrated from 1.01",
     case_savegames(False, sample_install.OLD_101_FPAN_LENGTH)),
    ("wine: a delta patch on an install at 1.00: savegames migrated, text 4, then a second run changes none",
     case_savegames(False, sample_install.OLD_FPAN_LENGTH, second_run=True, kind="delta")),
    ("wine: a delta patch on an install at 1.01: savegames migrated from 1.01",
     case_savegames(False, sample_install.OLD_101_FPAN_LENGTH, kind="delta")),
    ("wine: a delta patch on a program of no version it updates: text 3, nothing changed",
     case_delta_unknown_version),
    ("wine: savegames and a game file in the VirtualStore folder, then a second run keeps every backup", case_virtual_store),
    ("wine: the script held open for the whole run: text 3, nothing changed", case_script_held(None)),
    ("wine: the script held sharing deletion: all new, or text 3 with nothing changed", case_held_sharing_delete),
    ("wine: the script held open for 1.5 s: waited for, text 4", case_script_held(1500)),
    ("wine: a signed patch installs", case_signed),
    ("wine: a byte flipped after signing changes nothing", case_signed_flipped),
    ("wine: mkpatch.exe writes the same bytes as mkpatch", case_mkpatch_exe),
    ("wine: a uxtheme.dll planted beside the patch never runs", case_planted_dll),
    ("wine: the running patch cannot be swapped while the confirmation is up", case_swap_during_confirmation),
    ("wine: a second run while the first waits at its confirmation ends at once with no box", case_two_runs),
    ("wine: a program running from the install folder: text 3 after the wait, nothing changed",
     case_program_running_from_install),
    ("wine: link savegame.000.bak to an outside file: text 6, nothing outside changes", case_link("backup")),
    ("wine: link data\\ui to an outside folder: text 3, nothing outside changes", case_link("folder")),
    ("wine: link savegame.005.tmp to an outside file: text 4, nothing outside changes", case_link("temporary")),
    ("wine: install directory itself a link to another folder: patched", case_install_dir_linked),
    ("wine: install directory outside the ANSI code page: savegames and files patched",
     case_savegames(False, sample_install.OLD_FPAN_LENGTH, install_dir=UNICODE_INSTALL_DIR)),
    ("wine: install directory of 120 Cyrillic letters, 249 bytes of UTF-8: patched",
     case_long_cyrillic_install_dir),
]


def run_case(lane, name, case):
    """Runs one case in `lane`: (passed, the lines that report it)."""
    check = Check()
    lane.notes = []
    started = time.monotonic()
    run = None
    try:
        if case is check_signing_on_host:
            case(check, lane.args, lane.work)
        elif (name, case) in STATIC_CASES:
            case(check, lane.args.exe, lane.work)
        else:
            run = case(lane, check)
    except Exception:  # a broken case is a failed case, and the rest still run
        check.failures.append("error:\n" + traceback.format_exc())
    seconds = time.monotonic() - started
    lines = ["      " + note for note in lane.notes]
    if not check.failures:
        return True, lines + ["ok   %s (%.1f s)" % (name, seconds)]
    lines.append("FAIL %s (%.1f s)" % (name, seconds))
    lines += ["    " + failure for failure in check.failures]
    if run is not None:
        lines.append("    Wine's log of the run:")
        lines += ["      " + line for line in run.log.splitlines()[-40:]]
    return False, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the patch executable without a payload")
    parser.add_argument("--mkpatch", required=True, help="the payload builder")
    parser.add_argument("--mksavegames", required=True, help="the sample savegame writer")
    parser.add_argument("--mkpatch-exe", required=True, help="the payload builder for Windows")
    parser.add_argument("--host", required=True, help="the patch run on Linux")
    parser.add_argument("--only", nargs="*", default=None, help="run the cases whose name contains one of these")
    parser.add_argument("--lanes", type=int, default=LANES, help="cases run at a time (default %d)" % LANES)
    parser.add_argument("--keep", action="store_true", help="keep the work directory (logs)")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    args.mkpatch = os.path.abspath(args.mkpatch)
    args.mksavegames = os.path.abspath(args.mksavegames)
    args.mkpatch_exe = os.path.abspath(args.mkpatch_exe)
    args.host = os.path.abspath(args.host)

    cases = [(name, case) for name, case in WINE_CASES + STATIC_CASES
             if not args.only or any(part in name for part in args.only)]
    work = tempfile.mkdtemp(prefix="quorrin-e2e-")
    session = Session(args, work)
    lanes = []
    results = {"passed": 0, "failed": 0}
    queue = list(cases)  # taken from the front: the longest cases first
    queue_lock = threading.Lock()
    started = time.monotonic()

    def work_in(lane):
        while True:
            with queue_lock:
                if not queue:
                    return
                name, case = queue.pop(0)
            passed, lines = run_case(lane, name, case)
            with queue_lock:
                results["passed" if passed else "failed"] += 1
                print("\n".join(lines))
                sys.stdout.flush()

    try:
        if any((name, case) in WINE_CASES for name, case in cases):
            session.boot()
        for number in range(max(1, min(args.lanes, len(cases)))):
            lanes.append(Lane(session, number))
        threads = [threading.Thread(target=work_in, args=(lane,)) for lane in lanes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        for lane in lanes:
            lane.close()
        session.close()
        if args.keep:
            print("work directory kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("e2e: %.0f s, %d at a time" % (time.monotonic() - started, len(lanes)))
    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] or results["passed"] != len(cases) else 0


if __name__ == "__main__":
    sys.exit(main())
