#!/usr/bin/env python3
"""Holds the source folders to their one-way layers, run by ctest.

  check_layers.py includes ROOT   every include of a folder of the repository,
                                  quoted or in angle brackets, points down the
                                  layers, never up or across; only win32_
                                  files include the Win32 headers
  check_layers.py links ROOT      every target_link_libraries of a layer's
                                  targets points down the layers, and no
                                  targets link each other in a circle
  check_layers.py symbols BINARY  the binary (mkpatch) holds none of the run's
                                  symbols: it links only what it uses

The layers, top to bottom: app -> payload, savegame -> codec, relocation ->
common -> platform. payload and savegame stand side by side and include
neither each other; codec includes nothing but itself; resources/ holds data
that any folder may include. The programs' folders (tools, tests, bench,
fuzz) stand above every layer, and no layer uses them.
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
PROGRAMS = ("tools", "tests", "bench", "fuzz")
# Data, not code: allowed anywhere except in codec, which stands alone.
DATA = "resources"
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# The shipped executable's operating system is seen from platform/win32_*.cpp
# and WinMain's own file only.
WIN32_HEADERS = {
    "windows.h", "winbase.h", "winternl.h", "winioctl.h", "shlobj.h", "shellapi.h", "shlwapi.h",
    "knownfolders.h", "aclapi.h", "sddl.h", "wincrypt.h", "wintrust.h", "softpub.h",
}
WIN32_FILE_PREFIX = "win32_"
# A CMake command that names or links targets, up to its closing parenthesis;
# generator expressions may hold one level of parentheses.
TARGET_COMMAND = re.compile(
    r"\b(add_library|add_executable|target_link_libraries)\s*\(((?:[^()]|\([^()]*\))*)\)", re.IGNORECASE)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
                 "debug", "optimized", "general"}
RUN_SYMBOLS = ("runPatch", "findInstallDir", "messageBox")


def allowed(folder, target):
    if target == folder:
        return True
    if target == DATA:
        return folder != "codec"
    return target in BELOW[folder]


def include_fault(root, folder, name, quoted, included):
    spelled = f'"{included}"' if quoted else f"<{included}>"
    if "/" not in included:
        if quoted:
            return f"{folder}/ includes {spelled}: name its folder"
        if included.lower() in WIN32_HEADERS and not name.startswith(WIN32_FILE_PREFIX):
            return f"{folder}/ includes {spelled}: only {WIN32_FILE_PREFIX} files see the Win32 headers"
        return None
    target = included.split("/", 1)[0]
    # <sys/stat.h> and the like belong to the system; a name that starts with
    # one of the repository's folders is ours, however it is spelled.
    if not quoted and not os.path.isdir(os.path.join(root, target)):
        return None
    if allowed(folder, target):
        return None
    return f"{folder}/ includes {spelled}: {target}/ is not below {folder}/"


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
                        quoted = match.group(1) is not None
                        fault = include_fault(root, folder, name, quoted, match.group(1) or match.group(2))
                        if fault is not None:
                            faults.append(f"{os.path.relpath(path, root)}:{number}: {fault}")
    return faults


def strip_cmake_comments(text):
    """The text with every comment blanked out, lines kept where they were."""
    kept = []
    quoted = False
    index = 0
    while index < len(text):
        char = text[index]
        if char == '"' and (index == 0 or text[index - 1] != "\\"):
            quoted = not quoted
        elif char == "#" and not quoted:
            bracket = re.match(r"#\[(=*)\[", text[index:])
            if bracket is not None:
                end = text.find("]" + bracket.group(1) + "]", index)
                end = len(text) if end < 0 else end + len(bracket.group(1)) + 2
            else:
                end = text.find("\n", index)
                end = len(text) if end < 0 else end
            kept.append("\n" * text.count("\n", index, end))
            index = end
            continue
        kept.append(char)
        index += 1
    return "".join(kept)


def read_targets(root):
    """Each project target's folder and place of definition, and each link.

    Returns (defined, links): defined maps a target to (folder, "file:line"),
    links is a list of (from target, to target, "file:line"). Names made of
    variables, link flags and imported targets (Name::Name) are not ours.
    """
    defined = {}
    commands = []
    for folder in sorted(BELOW) + list(PROGRAMS):
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(files):
                if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as listing:
                    text = strip_cmake_comments(listing.read())
                for match in TARGET_COMMAND.finditer(text):
                    place = f"{os.path.relpath(path, root)}:{text.count(chr(10), 0, match.start()) + 1}"
                    arguments = [word.strip('"') for word in match.group(2).split()]
                    if arguments and "$" not in arguments[0]:
                        commands.append((match.group(1).lower(), folder, place, arguments))
    for command, folder, place, arguments in commands:
        if command != "target_link_libraries":
            defined.setdefault(arguments[0], (folder, place))
    links = []
    for command, folder, place, arguments in commands:
        if command != "target_link_libraries":
            continue
        for item in arguments[1:]:
            if item in LINK_KEYWORDS or item.startswith("-") or "$" in item or "::" in item:
                continue
            if item in defined:
                links.append((arguments[0], item, place))
    return defined, links


def find_cycles(links):
    """Circles of links, at least one through each link that closes one, each
    as a list of targets that starts and ends with the same one."""
    following = {}
    for source, target, _ in links:
        following.setdefault(source, []).append(target)
    cycles = []
    seen = set()
    finished = set()

    def walk(target, path):
        if target in path:
            cycle = path[path.index(target):] + [target]
            # The same circle entered at another target is the same fault.
            key = frozenset(zip(cycle, cycle[1:]))
            if key not in seen:
                seen.add(key)
                cycles.append(cycle)
            return
        if target in finished:
            return
        for after in following.get(target, []):
            walk(after, path + [target])
        finished.add(target)

    for target in sorted(following):
        walk(target, [])
    return cycles


def check_links(root):
    defined, links = read_targets(root)
    faults = []
    for source, target, place in links:
        folder = defined.get(source, (None, None))[0]
        target_folder = defined[target][0]
        if folder in BELOW and not allowed(folder, target_folder):
            faults.append(f"{place}: {source} ({folder}/) links {target} ({target_folder}/): "
                          f"{target_folder}/ is not below {folder}/")
    places = {(source, target): place for source, target, place in links}
    for cycle in find_cycles(links):
        steps = ", ".join(places[pair] for pair in zip(cycle, cycle[1:]))
        faults.append(f"link cycle: {' -> '.join(cycle)} ({steps})")
    return faults


def check_symbols(binary):
    listing = subprocess.run(["nm", "-C", binary], check=True, capture_output=True, text=True).stdout
    faults = []
    for line in listing.splitlines():
        for name in RUN_SYMBOLS:
            if re.search(r"\b" + name + r"\b", line):
                faults.append(f"{binary}: {line.strip()}")
    return faults


CHECKS = {"includes": check_includes, "links": check_links, "symbols": check_symbols}


def main(argv):
    if len(argv) != 3 or argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    faults = CHECKS[argv[1]](argv[2])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
