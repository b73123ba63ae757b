#!/usr/bin/env python3
"""Checks that a shared library exports exactly the functions its public
header declares: every declared function is defined and exported, and
nothing else (no internal C++ symbols, no standard-library instantiations).

usage: check_exports.py <library.so> <header.h>
"""
import re
import subprocess
import sys


def declared_functions(header_text):
    text = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    names = set()
    for statement in text.split(";"):
        statement = statement.replace('extern "C" {', " ").replace("}", " ").strip()
        if not statement or statement.startswith("typedef") or "(" not in statement:
            continue
        m = re.search(r"([A-Za-z_]\w*)\s*\(", statement)
        if m:
            names.add(m.group(1))
    return names


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main():
    library, header = sys.argv[1], sys.argv[2]
    with open(header, encoding="utf-8") as f:
        declared = declared_functions(f.read())
    exported = exported_symbols(library)
    ok = True
    if not declared:
        print("no function declarations found in " + header)
        ok = False
    for name in sorted(declared - exported):
        print("declared but not exported: " + name)
        ok = False
    for name in sorted(exported - declared):
        print("exported but not declared: " + name)
        ok = False
    if ok:
        print("%d exported functions match the header" % len(declared))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
