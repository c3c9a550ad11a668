#!/usr/bin/env python3
"""Fails when product code includes a header of a layer above its own.

Each folder is one library and may include only itself and the folders below it
(see the layer table in the README). Prints every offending file, line and
include, and exits 1 if there is one.
"""
import os
import re
import sys

# What each folder may include besides itself.
ALLOWED = {
    "platform": {"netutil"},
    "netutil": set(),
    "gbagent": {"netutil"},
    "core": {"platform", "netutil"},
    "codec": {"core", "platform", "netutil"},
    "media": {"codec", "core", "platform", "netutil"},
    "network": {"codec", "core", "platform", "netutil"},
    "outputs": {"codec", "core", "platform", "netutil", "gbagent/survsip.h"},
    "web": {"outputs", "media", "network", "codec", "core", "platform", "netutil"},
    "app": {"web", "outputs", "media", "network", "codec", "core", "platform", "netutil"},
}
FOLDERS = set(ALLOWED)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(folder, header):
    top = header.split("/", 1)[0]
    if "/" not in header or top not in FOLDERS:
        return True  # a header of a dependency, or one beside the file
    return top == folder or top in ALLOWED[folder] or header in ALLOWED[folder]


def main(root):
    faults = []
    checked = 0
    for folder in sorted(FOLDERS):
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and not allowed(folder, m.group(1)):
                            faults.append(f"{os.path.relpath(path, root)}:{number}: {folder}/ reaches up: "
                                          f'#include "{m.group(1)}"')
    for fault in faults:
        print(fault)
    print(f"{checked} files checked, {len(faults)} includes reach up")
    return 1 if faults or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.getcwd()))
