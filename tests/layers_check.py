#!/usr/bin/env python3
"""Layers go one way: every #include under src/ names only its own layer or
one below it, and system headers that reach the OS (Linux's, and the C and C++
library's files, processes, environment, threads and clocks) appear only in the
OS layer; window system headers only in the display layer. Outside the OS layer
a file includes only the system headers of EVERYWHERE. Run as:
layers_check.py SRCROOT (exit status 1 and one line per offence), or
layers_check.py --selftest."""
import os
import re
import sys
import tempfile

# Folder -> folders it may include from (its own always allowed). The most
# specific folder prefix decides.
ALLOWED = {
    "runtime/os": ["runtime"],
    "runtime": ["runtime"],
    "storage": ["runtime"],
    "modules": ["runtime", "storage"],
    "image": ["runtime", "storage"],
    "codecs": ["runtime", "storage", "image"],
    "graphics/display": ["runtime", "storage", "image", "graphics"],
    "graphics": ["runtime", "storage", "image", "codecs"],
    "script/vm": ["runtime", "storage"],
    "script/compiler": ["runtime", "storage", "script/vm"],
    "script/vudi": ["runtime", "storage", "modules", "image", "codecs", "graphics", "script"],
    "script": ["runtime", "storage"],
    "pic": ["runtime", "storage", "script"],
    "app": ["runtime", "storage", "modules", "image", "codecs", "graphics", "script", "pic"],
}

# System headers any layer may include: the language's own and computation
# alone, none of which reaches the OS.
EVERYWHERE = {
    "cstring", "string.h", "cstdint", "stdint.h", "cstddef", "stddef.h", "climits", "limits.h", "cfloat", "float.h",
    "cmath", "math.h", "atomic", "new", "algorithm", "utility", "type_traits", "initializer_list",
    "emmintrin.h", "immintrin.h",
}
# Files outside the OS layer with a reason for one more: the malloc build's
# memory manager hands out the C library's blocks.
EXCEPTIONS = {"runtime/memory_malloc.cpp": {"cstdlib"}}
WINDOWING = re.compile(r"^(X11|GL)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def area(path):
    """The most specific folder of ALLOWED that holds path (relative to src)."""
    best = None
    for folder in ALLOWED:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def within(target, folder):
    return target == folder or target.startswith(folder + "/")


def allowed(home, tarea):
    """May a file of area home include a header of area tarea?"""
    if tarea is None or tarea == home:
        return True
    # The runtime and its OS layer are one layer: the OS layer uses the
    # runtime's types and debug output, the runtime reaches Linux through it.
    if {home, tarea} == {"runtime", "runtime/os"}:
        return True
    return any(within(tarea, a) for a in ALLOWED[home])


def check(root):
    offences = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            home = area(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    where = f"{rel}:{number}"
                    if kind == "<":
                        if WINDOWING.search(target):
                            if not within(rel, "graphics/display"):
                                offences.append(f"{where}: window-system header <{target}> outside graphics/display")
                        elif not (within(rel, "runtime/os") or target in EVERYWHERE
                                  or target in EXCEPTIONS.get(rel, ())):
                            offences.append(f"{where}: system header <{target}> outside runtime/os")
                        continue
                    if home is None or "/" not in target:
                        continue
                    if allowed(home, area(target)):
                        continue
                    offences.append(f"{where}: {home} includes \"{target}\" of {area(target)}")
    return offences


def selftest():
    cases = {
        "runtime/ok.cpp": '#include "runtime/os/os_file.h"\n#include <string.h>\n',
        "runtime/bad.cpp": '#include "modules/appctx.h"\n',
        "runtime/os/ok.cpp": '#include <unistd.h>\n#include "runtime/memory.h"\n',
        "storage/bad.cpp": '#include <sys/stat.h>\n#include "app/lamps.h"\n',
        "modules/bad.h": '#include "app/ctrl.h"\n',
        "image/bad.cpp": '#include "codecs/png.h"\n',
        "codecs/ok.cpp": '#include "image/image.h"\n',
        "graphics/display/ok.cpp": '#include <X11/Xlib.h>\n#include "graphics/swrast.h"\n',
        "graphics/bad.cpp": '#include <GL/gl.h>\n#include "modules/host.h"\n',
        "script/compiler/ok.cpp": '#include "script/vm/programctx.h"\n',
        "script/vm/bad.cpp": '#include "script/compiler/compiler.h"\n',
        "app/ok.cpp": '#include "modules/host.h"\n#include "pic/picvm.h"\n',
        # The C and C++ library's doors to the OS, and what every layer may have.
        "graphics/env.cpp": '#include <stdlib.h>\n#include <cstring>\n#include <emmintrin.h>\n',
        "storage/files.cpp": '#include <fstream>\n#include <cstdio>\n#include <thread>\n',
        "script/ok.cpp": '#include <cstdint>\n#include <atomic>\n#include <algorithm>\n#include <cmath>\n',
        "runtime/os/ok2.cpp": '#include <cstdio>\n#include <thread>\n#include <stdlib.h>\n',
        "runtime/memory_malloc.cpp": '#include <cstdlib>\n',
        "runtime/clock.cpp": '#include <cstdlib>\n#include <ctime>\n',
        "graphics/display/bad.cpp": '#include <X11/Xutil.h>\n#include <unistd.h>\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, text in cases.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        got = sorted(o.split(":")[0] for o in check(root))
    want = sorted(["runtime/bad.cpp", "storage/bad.cpp", "storage/bad.cpp", "modules/bad.h", "image/bad.cpp",
                   "graphics/bad.cpp", "graphics/bad.cpp", "script/vm/bad.cpp", "graphics/env.cpp",
                   "storage/files.cpp", "storage/files.cpp", "storage/files.cpp", "runtime/clock.cpp",
                   "runtime/clock.cpp", "graphics/display/bad.cpp"])
    if got != want:
        print("selftest: found", got, "expected", want)
        return 1
    return 0


def main():
    if sys.argv[1:] == ["--selftest"]:
        return selftest()
    offences = check(sys.argv[1])
    for o in offences:
        print(o)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
