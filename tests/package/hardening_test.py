#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The hardening of the binaries a build tree ships, read from the binaries themselves.

Each binary:
- binds every symbol at load and has read-only relocations after it: BIND_NOW in FLAGS or NOW
  in FLAGS_1 of its dynamic section, and a GNU_RELRO program header;
- calls __stack_chk_fail (-fstack-protector-strong placed canaries in it);
- an executable is position-independent: ELF type DYN with PIE in FLAGS_1.
In a fortified tree (FORTIFY=1: an optimised build without sanitizers) the binaries together
import checked variants (__snprintf_chk, ...) of the C library's functions. lintian asks that
of each binary that imports a function having one; a binary none of whose such calls needs a
check at run time imports only the plain functions (with g++, libKestCipher.so: read and fread
into local arrays of known size; with clang-14, which has no checked printf family, the tool).
It is listed, and the compile commands are the proof: each compile command of the tree's own
sources carries -fstack-protector-strong, and in a fortified tree -D_FORTIFY_SOURCE=2.

Usage: hardening_test.py BUILD_DIR SOURCE_DIR FORTIFY --library LIB... --executable EXE...
"""
import json
import os
import re
import shlex
import subprocess
import sys

# Functions with a _chk variant in glibc (lintian's list, without memcpy, memmove and memset,
# which the compiler often inlines).
FORTIFIABLE = {
    "asprintf", "confstr", "dprintf", "fdelt", "fgets", "fgets_unlocked", "fgetws",
    "fgetws_unlocked", "fprintf", "fread", "fread_unlocked", "fwprintf", "getcwd", "getdomainname",
    "getgroups", "gethostname", "getlogin_r", "gets", "getwd", "longjmp", "mbsnrtowcs",
    "mbsrtowcs", "mbstowcs", "mempcpy", "obstack_printf", "obstack_vprintf", "poll", "ppoll",
    "pread64", "pread", "printf", "ptsname_r", "read", "readlink", "readlinkat", "realpath",
    "recv", "recvfrom", "snprintf", "sprintf", "stpcpy", "stpncpy", "strcat", "strcpy",
    "strncat", "strncpy", "swprintf", "syslog", "ttyname_r", "vasprintf", "vdprintf", "vfprintf",
    "vfwprintf", "vprintf", "vsnprintf", "vsprintf", "vswprintf", "vsyslog", "vwprintf",
    "wcpcpy", "wcpncpy", "wcrtomb", "wcscat", "wcscpy", "wcsncat", "wcsncpy", "wcsnrtombs",
    "wcsrtombs", "wcstombs", "wctomb", "wmempcpy", "wprintf",
}
# The tree's own sources, whose compile commands must carry the flags.
OWN_SOURCES = ("src/", "platform/", "tools/", "examples/")


def readelf(*args):
    r = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"readelf {' '.join(args)} failed: {r.stderr}")
    return r.stdout


def undefined_symbols(path):
    names = set()
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def binary_faults(path, executable, fortify):
    faults = []
    header = readelf("-h", path)
    dynamic = readelf("-d", path)
    flags1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", dynamic)
    flags1 = flags1.group(1).split() if flags1 else []
    if not re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", dynamic) and "NOW" not in flags1:
        faults.append("binds lazily: no BIND_NOW or FLAGS_1 NOW (link with -z now)")
    if not re.search(r"^\s*GNU_RELRO\b", readelf("-l", path), re.M):
        faults.append("no GNU_RELRO segment (link with -z relro)")
    if executable and (not re.search(r"Type:\s+DYN\b", header) or "PIE" not in flags1):
        faults.append("not a position-independent executable (ELF type DYN with FLAGS_1 PIE)")
    symbols = undefined_symbols(path)
    if "__stack_chk_fail" not in symbols:
        faults.append("no __stack_chk_fail: built without -fstack-protector-strong")
    checked = {s for s in symbols if re.fullmatch(r"__\w+_chk", s) and s != "__stack_chk_fail"}
    plain = sorted(symbols & FORTIFIABLE)
    note = None
    if fortify and plain and not checked:
        note = "imports " + ", ".join(plain) + " and no checked variant"
    return faults, checked, note


def compile_faults(build, source, fortify):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    needed = ["-fstack-protector-strong"] + (["-D_FORTIFY_SOURCE=2"] if fortify else [])
    without, units = {}, set()  # flag -> units compiled without it
    for entry in commands:
        unit = os.path.relpath(os.path.join(entry["directory"], entry["file"]), source)
        if not unit.startswith(OWN_SOURCES):
            continue
        units.add(unit)
        args = entry.get("arguments") or shlex.split(entry["command"])
        for flag in needed:
            if flag not in args:
                without.setdefault(flag, set()).add(unit)
    faults = []
    for flag, missing in without.items():
        shown = sorted(missing)[:5]
        more = f" and {len(missing) - len(shown)} more" if len(missing) > len(shown) else ""
        faults.append(f"{len(missing)} of {len(units)} units compiled without {flag}: "
                      f"{', '.join(shown)}{more}")
    if not units:
        faults.append("compile_commands.json holds no unit of " + ", ".join(OWN_SOURCES))
    return faults


def main(argv):
    if len(argv) < 4 or argv[3] not in ("0", "1"):
        sys.exit(__doc__)
    build, source, fortify = argv[1], argv[2], argv[3] == "1"
    binaries, kind = [], None
    for arg in argv[4:]:
        if arg in ("--library", "--executable"):
            kind = arg
        elif kind is None:
            sys.exit(__doc__)
        else:
            binaries.append((arg, kind == "--executable"))
    if not binaries:
        sys.exit("no binary to check")
    failed, all_checked = False, set()
    for path, executable in binaries:
        faults, checked, note = binary_faults(path, executable, fortify)
        all_checked |= checked
        for fault in faults:
            print(f"FAIL: {os.path.basename(path)}: {fault}")
        failed = failed or bool(faults)
        if not faults:
            print(f"ok: {os.path.basename(path)}" + (f" ({note})" if note else ""))
    if fortify and not all_checked:
        print("FAIL: no binary imports a checked variant: built without -D_FORTIFY_SOURCE=2")
        failed = True
    for fault in compile_faults(build, source, fortify):
        print(f"FAIL: {fault}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
