#!/usr/bin/env python3
"""Fails when libsurvsip exports anything besides its C API, or when the program
takes anything besides that API from it.

The API is every name that the library's sources mark for export (SURVSIP_API,
SURVSIP_DATA or default visibility). Prints each symbol out of place (and each
marked name the library does not export) and exits 1 on any.
"""
import os
import re
import subprocess
import sys

MARK = re.compile(r'\b(?:SURVSIP_API|SURVSIP_DATA|__attribute__\(\(visibility\("default"\)\)\))')
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def marked_names(folder):
    """The names that the library's sources mark for export."""
    names = set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp", ".c")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        for m in MARK.finditer(text):
            line_start = text.rfind("\n", 0, m.start()) + 1
            if text[line_start:m.start()].lstrip().startswith("#"):
                continue  # the definition of the mark itself
            declaration = re.split(r"[;{=]", text[m.end():], maxsplit=1)[0]
            if "(" in declaration:
                names.add(IDENTIFIER.findall(declaration.split("(", 1)[0])[-1])
            else:
                names.add(IDENTIFIER.findall(declaration)[-1])
    return names


def dynamic_symbols(path, which):
    out = subprocess.run(["nm", "-D", "--format=posix", which, path],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.split()}


def main(folder, library, program):
    api = marked_names(folder)
    exported = dynamic_symbols(library, "--defined-only")
    faults = [f"libsurvsip exports {name}, which is not in its API" for name in sorted(exported - api)]
    faults += [f"libsurvsip does not export {name}" for name in sorted(api - exported)]
    taken = dynamic_symbols(program, "--undefined-only") & exported
    faults += [f"the program takes {name} from libsurvsip" for name in sorted(taken - api)]
    for fault in faults:
        print(fault)
    print(f"{len(api)} names in the API, {len(exported)} symbols exported, {len(faults)} faults")
    return 1 if faults or not api else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
