#!/usr/bin/env python3
"""Checks a built DLL's PE header, exports and imports with objdump -p.

usage: check_exports.py OBJDUMP DLL NATIVES_FILE [--machine i386|x86-64] [--rni | --plain]

NATIVES_FILE lists one JNI native a line as `package/Class method (signature)result`, e.g.
`gvortelle/util/WinampControl _getMax (II)I`. The expected export names are worked out from
that: the JNI name mangling, and on 32-bit the callee-cleans decoration `@N`, where N counts
4 bytes for the environment, 4 for the class or object and 4 or 8 per argument. Each native
must be exported as `Java_...@N` and `_Java_...@N` (32-bit) or `Java_...` (64-bit); nothing
else may be exported, and only system DLLs may be imported.

With --rni the natives are bound through the Raw Native Interface instead: each is exported
undecorated on both targets as `package_Class_method` (caller-cleans, so no `@N`), beside
`RNIGetCompatibleVersion`.

With --plain the file lists the export names themselves, one a line, spelled the same on both
targets (the player plug-ins' cdecl header functions).
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comctl32.dll", "comdlg32.dll",
    "ole32.dll", "oleaut32.dll", "winmm.dll", "msvcrt.dll", "shell32.dll", "shlwapi.dll",
    "version.dll", "msjava.dll",
}


def mangle(text):
    out = []
    for ch in text:
        if ch == "/":
            out.append("_")
        elif ch == "_":
            out.append("_1")
        elif ch == ";":
            out.append("_2")
        elif ch == "[":
            out.append("_3")
        elif ch.isascii() and ch.isalnum():
            out.append(ch)
        else:
            out.append("_0%04x" % ord(ch))
    return "".join(out)


def arg_bytes(signature):
    args = signature[signature.index("(") + 1:signature.index(")")]
    total, i = 8, 0  # environment and receiver
    while i < len(args):
        ch = args[i]
        if ch in "JD":
            total += 8
            i += 1
            continue
        while args[i] == "[":
            i += 1
        if args[i] == "L":
            i = args.index(";", i)
        total += 4
        i += 1
    return total


def expected_exports(natives_file, is32, rni=False, plain=False):
    names = {"RNIGetCompatibleVersion"} if rni else set()
    for line in open(natives_file, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if plain:
            names.add(line)
            continue
        cls, method, signature = line.split()
        if rni:
            names.add("%s_%s" % (cls.replace("/", "_"), method))
            continue
        base = "Java_%s_%s" % (mangle(cls), mangle(method))
        if is32:
            n = arg_bytes(signature)
            names.add("%s@%d" % (base, n))
            names.add("_%s@%d" % (base, n))
        else:
            names.add(base)
    return names


def main():
    objdump, dll, natives = sys.argv[1:4]
    options = sys.argv[4:]
    machine = options[options.index("--machine") + 1] if "--machine" in options else "i386"
    rni = "--rni" in options
    plain = "--plain" in options
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    failures = []

    fmt = re.search(r"file format (\S+)", text)
    want_fmt = "pei-i386" if machine == "i386" else "pei-x86-64"
    if not fmt or fmt.group(1) != want_fmt:
        failures.append("file format %s, expected %s" % (fmt.group(1) if fmt else "?", want_fmt))

    exported = set()
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) == 2:
        for line in table[1].splitlines()[1:]:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            exported.add(m.group(1))
    want = expected_exports(natives, machine == "i386", rni, plain)
    for name in sorted(want - exported):
        failures.append("missing export " + name)
    for name in sorted(exported - want):
        failures.append("unexpected export " + name)

    for dll_name in re.findall(r"DLL Name: (\S+)", text):
        if dll_name.lower() not in SYSTEM_DLLS:
            failures.append("imports non-system DLL " + dll_name)

    for f in failures:
        print("FAIL:", f)
    print("%s: %d exports checked, %d failures" % (dll, len(want), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
