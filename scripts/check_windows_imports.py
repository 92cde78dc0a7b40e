#!/usr/bin/env python3
"""Checks that the Windows programs run on the oldest Windows they claim.

    scripts/check_windows_imports.py PROGRAM.exe...
    scripts/check_windows_imports.py --check-list

For each program (x86_64 or i686, read with mingw-w64's objdump): the PE
header must name Windows 7 SP1 (operating system and subsystem version 6.1),
and every function it imports must be on dist/windows/imports-win7.txt, the
functions that Windows 7 SP1's DLLs are known to export. A function or DLL
missing from the list fails the check, naming it; a new one is added to the
list only once it is known to be there on Windows 7 SP1 (see the list's head).

--check-list compiles a reference to every KERNEL32 and WS2_32 function on
the list against mingw-w64's headers for Windows 7 (_WIN32_WINNT=0x0601),
which declare a function only for the Windows versions that have it; it
fails on a function that those headers declare only for a later Windows.
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "dist", "windows", "imports-win7.txt")
VERSION = (6, 1)  # Windows 7 (SP1: no function of the list came later)
# Functions on the list that mingw-w64's headers do not declare for programs
# (the C runtime's own entry points); the list's head says why they are there.
HEADER_CHECKED = {"KERNEL32.DLL", "WS2_32.DLL"}


def read_list():
    allowed = {}
    dll = None
    with open(LIST, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"\[([A-Za-z0-9_.]+)\]", line)
            if m:
                dll = m.group(1).upper()
                allowed.setdefault(dll, set())
            elif dll is None or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", line):
                sys.exit(f"{LIST}:{number}: not a [DLL] or a function name: {line}")
            else:
                allowed[dll].add(line)
    return allowed


def objdump_for(program):
    with open(program, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    machine = int.from_bytes(head[pe + 4:pe + 6], "little")
    return {0x8664: "x86_64-w64-mingw32-objdump", 0x14C: "i686-w64-mingw32-objdump"}[machine]


def imports_and_versions(program):
    text = subprocess.run([objdump_for(program), "-p", program], check=True, capture_output=True,
                          text=True).stdout
    versions = {}
    for key in ("MajorOSystemVersion", "MinorOSystemVersion", "MajorSubsystemVersion",
                "MinorSubsystemVersion"):
        m = re.search(rf"^{key}\s+(\d+)$", text, re.M)
        versions[key] = int(m.group(1)) if m else None
    imports = set()
    dll = None
    for line in text.splitlines():
        m = re.match(r"\tDLL Name: (\S+)$", line)
        if m:
            dll = m.group(1).upper()
            continue
        if not line.strip():
            dll = None
            continue
        m = re.match(r"\t[0-9a-f]+\s+(\d+)\s+(\S+)", line)
        if dll and m:
            imports.add((dll, m.group(2)))
        elif dll and re.match(r"\t[0-9a-f]+\s+<none>\s+([0-9a-f]+)", line):
            imports.add((dll, "#ordinal"))  # by number: not allowed, named below
    return imports, versions


def check_programs(programs):
    allowed = read_list()
    failures = []
    for program in programs:
        imports, versions = imports_and_versions(program)
        want = {"MajorOSystemVersion": VERSION[0], "MinorOSystemVersion": VERSION[1],
                "MajorSubsystemVersion": VERSION[0], "MinorSubsystemVersion": VERSION[1]}
        for key, value in want.items():
            if versions[key] != value:
                failures.append(f"{program}: {key} is {versions[key]}, not {value}")
        if not imports:
            failures.append(f"{program}: no imports found (not read right?)")
        for dll, function in sorted(imports):
            if function not in allowed.get(dll, set()):
                failures.append(f"{program}: imports {dll} {function}, not known on Windows 7 SP1")
        print(f"{program}: Windows {VERSION[0]}.{VERSION[1]}, {len(imports)} imports from "
              f"{', '.join(sorted({d for d, _ in imports}))}", flush=True)
    return failures


def check_list():
    allowed = read_list()
    names = [(dll, function) for dll in sorted(HEADER_CHECKED)
             for function in sorted(allowed.get(dll, ()))]
    head = "#include <winsock2.h>\n#include <ws2tcpip.h>\n#include <windows.h>\n"
    lines = [f"void* reference{i}() {{ return reinterpret_cast<void*>(&{f}); }}"
             for i, (_, f) in enumerate(names)]
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "references.cpp")
        with open(source, "w") as f:
            f.write(head + "\n".join(lines) + "\n")
        result = subprocess.run(
            ["x86_64-w64-mingw32-g++", "-fsyntax-only", "-fmax-errors=0", "-D_WIN32_WINNT=0x0601",
             "-DWINVER=0x0601", source], capture_output=True, text=True)
    first = head.count("\n") + 1
    bad = set()
    for m in re.finditer(r"references\.cpp:(\d+):\d+: error", result.stderr):
        bad.add(int(m.group(1)) - first)
    failures = [f"{names[i][0]} {names[i][1]}: not declared for Windows 7 by mingw-w64's headers"
                for i in sorted(bad) if 0 <= i < len(names)]
    if result.returncode != 0 and not failures:
        failures.append("the references did not compile:\n" + result.stderr[-2000:])
    print(f"{LIST}: {len(names)} KERNEL32 and WS2_32 functions checked against mingw-w64's "
          "headers for Windows 7", flush=True)
    return failures


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    failures = check_list() if args == ["--check-list"] else check_programs(args)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
