#!/usr/bin/env python3
"""The layer check run on a tiny tree of its own: a clean tree passes, and each
planted fault fails the check with a line that names the file, the line and
what points the wrong way. Run by ctest."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# Every rule kept: includes down the layers in both spellings, system headers
# with and without a folder, data from resources/, <windows.h> in a win32_
# file, and links to our targets, imported ones, flags and variables.
CLEAN_TREE = {
    "app/run.cpp": '#include "app/run.h"\n#include <payload/install.h>\n#include "resources/texts.h"\n'
                   "#include <cstdio>\n#include <sys/stat.h>\n",
    "app/run.h": '#include "common/trace.h"\n',
    "app/win32_main.cpp": "#include <windows.h>\n",
    "payload/install.h": '#  include "codec/decoder.h"\n#include <relocation/remap.h>\n',
    "codec/decoder.h": "#include <cstdint>\n",
    "relocation/remap.h": '#include "common/trace.h"\n',
    "common/trace.h": '#include "platform/platform.h"\n',
    "platform/platform.h": "#include <cstdio>\n",
    "platform/win32_platform.cpp": "#include <Windows.h>\n#include <io.h>\n",
    "savegame/walk.h": '#include "relocation/remap.h"\n',
    "resources/texts.h": "#define kTextConfirm 1\n",
    "app/CMakeLists.txt": "add_library(app STATIC run.cpp)\n"
                          "target_link_libraries(app PUBLIC payload savegame common platform)\n"
                          "add_executable(host host_main.cpp)\n"
                          "target_link_libraries(host PRIVATE app $<$<CONFIG:Release>:-s> -static)\n",
    "payload/CMakeLists.txt": "add_library(payload_format STATIC format.cpp)\n"
                              "add_library(payload STATIC install.cpp)\n"
                              "target_link_libraries(payload\n  PUBLIC payload_format  # app lies above, so not here\n"
                              "  codec common)\n",
    "codec/CMakeLists.txt": "add_library(codec STATIC decoder.cpp)\n"
                            "add_library(codec_packer STATIC packer.cpp)\n"
                            "target_link_libraries(codec_packer PUBLIC codec)\n",
    "relocation/CMakeLists.txt": "add_library(relocation STATIC remap.cpp)\n"
                                 "target_link_libraries(relocation PUBLIC common)\n",
    "savegame/CMakeLists.txt": "add_library(savegame STATIC walk.cpp)\n"
                               "target_link_libraries(savegame PUBLIC relocation codec)\n",
    "common/CMakeLists.txt": "add_library(common STATIC trace.cpp)\ntarget_link_libraries(common PUBLIC platform)\n",
    "platform/CMakeLists.txt": "add_library(platform STATIC host_platform.cpp)\n",
    "tools/CMakeLists.txt": "add_executable(mkpatch mkpatch.cpp)\n"
                            "target_link_libraries(mkpatch PRIVATE payload codec_packer ZLIB::ZLIB ${EXTRA})\n",
    "tests/support/CMakeLists.txt": "add_library(test_support STATIC support.cpp)\n"
                                    'target_link_libraries(test_support PUBLIC app "GTest::gtest")\n',
    "bench/CMakeLists.txt": "add_executable(zlib_pack zlib_pack.cpp)\ntarget_link_libraries(zlib_pack PRIVATE ZLIB::ZLIB)\n",
}

# Each fault: the check that must fail, the file changed (its text appended),
# and the line the check must print.
FAULTS = [
    ("quoted include upward", "includes", "codec/decoder.h", '#include "payload/install.h"\n',
     'codec/decoder.h:2: codec/ includes "payload/install.h": payload/ is not below codec/'),
    ("angle include upward", "includes", "common/trace.h", "#include <app/run.h>\n",
     "common/trace.h:2: common/ includes <app/run.h>: app/ is not below common/"),
    ("angle include across", "includes", "payload/install.h", "#include   <savegame/walk.h>\n",
     "payload/install.h:3: payload/ includes <savegame/walk.h>: savegame/ is not below payload/"),
    ("include of a program's folder", "includes", "relocation/remap.h", '#include "tests/support/support.h"\n',
     'relocation/remap.h:2: relocation/ includes "tests/support/support.h": tests/ is not below relocation/'),
    ("data in codec", "includes", "codec/decoder.h", "#include <resources/texts.h>\n",
     "codec/decoder.h:2: codec/ includes <resources/texts.h>: resources/ is not below codec/"),
    ("quoted include without its folder", "includes", "savegame/walk.h", '#include "remap.h"\n',
     'savegame/walk.h:2: savegame/ includes "remap.h": name its folder'),
    ("Win32 header outside a win32_ file", "includes", "common/trace.h", "#include <windows.h>\n",
     "common/trace.h:2: common/ includes <windows.h>: only win32_ files see the Win32 headers"),
    ("link upward", "links", "relocation/CMakeLists.txt", "target_link_libraries(relocation PRIVATE\n  payload)\n",
     "relocation/CMakeLists.txt:3: relocation (relocation/) links payload (payload/): "
     "payload/ is not below relocation/"),
    ("link to a program's target", "links", "app/CMakeLists.txt", "target_link_libraries(app PRIVATE zlib_pack)\n",
     "app/CMakeLists.txt:5: app (app/) links zlib_pack (bench/): bench/ is not below app/"),
    ("link cycle", "links", "codec/CMakeLists.txt", "target_link_libraries(codec PUBLIC codec_packer)\n",
     "link cycle: codec -> codec_packer -> codec (codec/CMakeLists.txt:4, codec/CMakeLists.txt:3)"),
]


def plant(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)


def check(mode, root):
    result = subprocess.run([sys.executable, CHECKER, mode, root], capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, CLEAN_TREE)
            for mode in ("includes", "links"):
                with self.subTest(mode=mode):
                    self.assertEqual((0, []), check(mode, root))

    def test_each_fault_fails_with_its_line(self):
        for label, mode, name, added, expected in FAULTS:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                plant(root, dict(CLEAN_TREE, **{name: CLEAN_TREE[name] + added}))
                self.assertEqual((1, [expected]), check(mode, root))

    def test_upward_link_that_closes_a_circle_is_both_faults(self):
        with tempfile.TemporaryDirectory() as root:
            added = "target_link_libraries(platform PUBLIC common)\n"
            plant(root, dict(CLEAN_TREE, **{"platform/CMakeLists.txt": CLEAN_TREE["platform/CMakeLists.txt"] + added}))
            self.assertEqual((1, [
                "platform/CMakeLists.txt:2: platform (platform/) links common (common/): common/ is not below platform/",
                "link cycle: common -> platform -> common (common/CMakeLists.txt:2, platform/CMakeLists.txt:2)",
            ]), check("links", root))


if __name__ == "__main__":
    unittest.main()
