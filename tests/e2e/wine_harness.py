"""Runs the patch executable under Wine on a virtual display and answers its
message boxes by keystrokes.

What the program showed is read back from Wine's own debug channels rather
than from the screen: with WINEDEBUG=+msgbox every message box logs its text
as it opens, and with +debugstr every OutputDebugStringA call logs its text,
both in order on Wine's standard error. The caption is read from the box's
window.

The one trap: a wineserver started without a display (as `reg add` starts
one) keeps a desktop that can show no window, and every message box of the
next program then fails at once. So every command run without the display is
followed by waiting for that prefix's wineserver to exit.
"""

import os
import re
import shutil
import subprocess
import time

WINE = os.environ.get("QUORRIN_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("QUORRIN_WINESERVER", "/usr/lib/wine/wineserver")

REGISTRY_KEY = "HKLM\\Software\\Talbex\\Quorrin\\1.0"

# Seconds. Generous, since the machine may be busy with builds: they only
# bound a run that has gone wrong.
BOOT_DEADLINE = 300
BOX_DEADLINE = 60
EXIT_DEADLINE = 60
# A box that has not moved on this long after its key press gets the key again.
KEY_RETRY_AFTER = 3

MSGBOX_LINE = re.compile(r'^[0-9a-f]+:trace:msgbox:MSGBOX_OnInit L"(.*)"(\.\.\.)?$')
DEBUGSTR_LINE = re.compile(r'^[0-9a-f]+:warn:debugstr:OutputDebugStringA "(.*)"(\.\.\.)?$')

# Keys: the default button (Yes of a Yes/No box, OK of an OK box), and No.
YES = "Return"
OK = "Return"
NO = "n"


def unescape(text):
    """Undoes Wine's C-style escaping of a debug string."""
    out = []
    index = 0
    simple = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'"}
    while index < len(text):
        char = text[index]
        if char != "\\" or index + 1 == len(text):
            out.append(char)
            index += 1
            continue
        code = text[index + 1]
        if code in simple:
            out.append(simple[code])
            index += 2
        elif code == "x":
            digits = re.match(r"[0-9a-fA-F]+", text[index + 2:]).group(0)
            out.append(chr(int(digits, 16)))
            index += 2 + len(digits)
        elif code in "01234567":
            digits = re.match(r"[0-7]{1,3}", text[index + 1:]).group(0)
            out.append(chr(int(digits, 8)))
            index += 1 + len(digits)
        else:
            out.append(code)
            index += 2
    return "".join(out)


def as_utf8(text):
    """A debug string's bytes read as UTF-8, the program's ANSI code page."""
    try:
        return text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


def parse_log(log):
    """(box texts, debug output texts), each in the order the program made them."""
    boxes, traces = [], []
    for line in log.splitlines():
        match = MSGBOX_LINE.match(line)
        if match:
            boxes.append(unescape(match.group(1)))
            continue
        match = DEBUGSTR_LINE.match(line)
        if match:
            traces.append(as_utf8(unescape(match.group(1))))
    return boxes, traces


class Box:
    def __init__(self, caption, text):
        self.caption = caption
        self.text = text

    def __eq__(self, other):
        return (self.caption, self.text) == (other.caption, other.text)

    def __repr__(self):
        return "Box(%r, %r)" % (self.caption, self.text)


class Run:
    """What one run of the program showed and left."""

    def __init__(self, exit_status, boxes, traces, log, attempts, problems):
        self.exit_status = exit_status
        self.boxes = boxes          # Box per message box, in order
        self.traces = traces        # the text of every OutputDebugStringA call
        self.log = log              # Wine's standard error, raw
        self.attempts = attempts    # 2 when the first attempt showed no window
        self.problems = problems    # what went wrong with driving the run


class Display:
    """A virtual X display for the whole session."""

    def __init__(self):
        read_end, write_end = os.pipe()
        # -displayfd picks a free display and writes its number once ready.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def base_environment(prefix):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update({
        # Wine reads command lines and file names in the locale's encoding.
        "LANG": "C.UTF-8",
        "WINEPREFIX": prefix,
        "WINEDEBUG": "-all",
        # No prompts to install Mono or Gecko, and no menu entries.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    })
    return env


def wait_for_server(prefix):
    subprocess.run([WINESERVER, "-w"], env=base_environment(prefix), timeout=BOOT_DEADLINE)


def kill_server(prefix):
    subprocess.run([WINESERVER, "-k"], env=base_environment(prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def boot_prefix(prefix):
    """Makes a new Wine prefix at `prefix` (a path that does not exist yet)."""
    boot = subprocess.run([WINE, "wineboot", "-i"], env=base_environment(prefix),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=BOOT_DEADLINE)
    if boot.returncode != 0:
        raise RuntimeError("wineboot failed (%d):\n%s" % (boot.returncode, boot.stderr))
    wait_for_server(prefix)


def copy_prefix(source, destination):
    subprocess.run(["cp", "-a", source, destination], check=True)


def remove_prefix(prefix):
    kill_server(prefix)
    shutil.rmtree(prefix, ignore_errors=True)


def drive_c(prefix):
    return os.path.join(prefix, "drive_c")


def set_install_dir(prefix, value, view):
    """Writes the key's default value into the registry view `view` (32 or 64)."""
    env = base_environment(prefix)
    # A server that exits with its last client, so the wait below is short.
    subprocess.run([WINESERVER, "-p0"], env=env, check=True)
    subprocess.run([WINE, "reg", "add", REGISTRY_KEY, "/ve", "/d", value, "/f",
                    "/reg:%d" % view], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOOT_DEADLINE)
    wait_for_server(prefix)


def xdotool(display, *arguments):
    result = subprocess.run(["xdotool"] + list(arguments), env=dict(os.environ, DISPLAY=display),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.stdout.split("\n")


def visible_windows(display):
    """(window id, caption) of every visible window with a caption."""
    windows = []
    for window in xdotool(display, "search", "--onlyvisible", "--name", "."):
        if window.strip():
            caption = xdotool(display, "getwindowname", window.strip())[0]
            windows.append((window.strip(), caption))
    return windows


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        return log.read()


def wine_output(prefix, arguments):
    """Standard output of a Wine command run without the display (such as
    `cmd /c echo %LOCALAPPDATA%`), with its line ends as Unix ones."""
    env = base_environment(prefix)
    subprocess.run([WINESERVER, "-p0"], env=env, check=True)
    result = subprocess.run([WINE] + list(arguments), env=env, check=True, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=BOOT_DEADLINE)
    wait_for_server(prefix)
    return result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")


def start_program(prefix, display, arguments):
    """Starts a Windows program beside the one under test (same prefix, same
    display, so the same wineserver); returns its process."""
    env = base_environment(prefix)
    env["DISPLAY"] = display
    return subprocess.Popen([WINE] + list(arguments), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def program_environment(prefix, display, dll_overrides=""):
    """The environment of a program run on the display, with Wine's debug
    channels for boxes and debug output; `dll_overrides` adds to
    WINEDLLOVERRIDES."""
    env = base_environment(prefix)
    env["DISPLAY"] = display
    env["WINEDEBUG"] = "-all,+debugstr,+msgbox"
    if dll_overrides:
        env["WINEDLLOVERRIDES"] += ";" + dll_overrides
    return env


def attempt(prefix, display, program, answers, log_path, during=None, dll_overrides=""):
    """One start of the program, answering box k with answers[k]. `during`:
    {k: function} called once while box k is up, before it is answered.

    Returns (exit status or None, captions seen, problems). A box is only
    answered once Wine has logged it: a box's window can be mapped a moment
    after its text is logged, and an earlier box's window can linger a moment
    after it was answered, so the log tells which box is up."""
    env = program_environment(prefix, display, dll_overrides)
    pending = dict(during or {})
    problems, captions = [], []
    with open(log_path, "w") as log:
        process = subprocess.Popen([WINE, program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=log)
    answered = 0
    deadline = time.monotonic() + BOX_DEADLINE
    pressed_at = None
    while True:
        exited = process.poll() is not None
        logged, _ = parse_log(read_log(log_path))
        if len(logged) > answered:
            # Box number `answered` is up (or about to be): find its window.
            windows = visible_windows(display)
            if windows and (pressed_at is None or time.monotonic() - pressed_at >= KEY_RETRY_AFTER):
                # A box answered a moment ago can linger; the newest is last.
                window, caption = windows[-1]
                if pressed_at is None:
                    captions.append(caption)
                    if answered in pending:
                        pending.pop(answered)()
                key = answers[answered] if answered < len(answers) else OK
                if answered >= len(answers) and pressed_at is None:
                    problems.append("unexpected box %d %r: answered %s" % (answered + 1, logged[answered], OK))
                xdotool(display, "key", "--window", window, key)
                pressed_at = time.monotonic()
            # The box moves on when the next one is logged or the program ends.
            if len(logged) > answered + 1 or exited:
                if pressed_at is not None:
                    answered += 1
                    pressed_at = None
                    deadline = time.monotonic() + BOX_DEADLINE
        if exited and len(logged) <= answered:
            break
        if exited and pressed_at is None and not visible_windows(display):
            break
        if time.monotonic() > deadline:
            problems.append("deadline passed waiting for box %d" % (answered + 1))
            kill_server(prefix)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
            break
        time.sleep(0.1)
    status = process.poll()
    return status, captions, problems


def run_program(prefix, display, program, answers, log_path, during=None, dll_overrides=""):
    """Runs `program` (a path inside the prefix, as Windows sees it) and
    answers its boxes with `answers` in order.

    Under heavy load the first start in a freshly copied prefix now and then
    shows no box at all and exits without touching anything; such a start is
    repeated once. A program that never shows a box fails the second time
    as well."""
    attempts = 0
    while True:
        attempts += 1
        status, captions, problems = attempt(prefix, display, program, answers, log_path, during, dll_overrides)
        kill_server(prefix)
        log = read_log(log_path)
        texts, traces = parse_log(log)
        if captions or texts or attempts == 2:
            break
    boxes = [Box(captions[index] if index < len(captions) else None, text)
             for index, text in enumerate(texts)]
    if len(captions) > len(texts):
        problems.append("windows without a logged box: %r" % captions[len(texts):])
    return Run(status, boxes, traces, log, attempts, problems)
