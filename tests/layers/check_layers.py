#!/usr/bin/env python3
"""Fails when the layers of the product code do not point one way.

Each folder is one library and may use only itself and the folders below it (the
layer table in the README). Checked, with every fault printed as it is found:
- every include, in quotes or angle brackets, with the path resolved as the
  compiler does (beside the file first, then from the source root; `..` parts
  are followed), must name the folder itself or one below it;
- inside a folder, the file pairs that include one another must form no cycle;
with a build tree (--build DIR):
- each library's link line (what CMake links it with) names only libraries it
  may use;
- each library's objects call only libraries on its own link line, and those it
  may use (read from the symbols that the archives define and reference);
- inside a library, no object calls another that calls it back (directly or
  round a longer loop).
Exits 1 on any fault.
"""
import argparse
import os
import re
import subprocess
import sys

# What each folder may use besides itself.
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
# The library each folder is built into, where its name differs from the folder.
LIBRARY_OF = {"gbagent": "survsip"}
FOLDER_OF = {LIBRARY_OF.get(f, f): f for f in FOLDERS}
# The outputs call the GB28181 library through its C API only.
LIBRARY_ALLOWED = {f: {LIBRARY_OF.get(u, u) for u in uses if "/" not in u} for f, uses in ALLOWED.items()}
LIBRARY_ALLOWED["outputs"].add("survsip")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")


def top_folder(path):
    return path.split("/", 1)[0]


def resolve(root, including, header):
    """The included file's path from the root, or None for a header from outside."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), header))
    if not beside.startswith("..") and os.path.isfile(os.path.join(root, beside)):
        return beside
    from_root = os.path.normpath(header)
    if from_root.startswith(".."):
        return from_root  # leaves the tree: named as a fault
    if top_folder(from_root) in FOLDERS and "/" in from_root:
        return from_root
    return None


def allowed(folder, target):
    top = top_folder(target)
    return top == folder or top in ALLOWED[folder] or target in ALLOWED[folder]


def stem(path):
    return os.path.splitext(path)[0]


def cycles(graph):
    """The strongly connected parts of more than one node, each sorted (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[current] = min(low[current], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[current])
            if low[current] == index[current]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == current:
                        break
                if len(part) > 1:
                    found.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def check_includes(root, faults, cycle_faults):
    checked = 0
    pairs = {}  # file pair -> file pairs of the same folder that it includes
    for folder in sorted(FOLDERS):
        for dirpath, dirs, names in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                checked += 1
                pairs.setdefault(stem(path), set())
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        opening, header = m.groups()
                        shown = f'#include {opening}{header}{">" if opening == "<" else opening}'
                        target = resolve(root, path, header)
                        if target is None:
                            continue
                        if target.startswith(".."):
                            faults.append(f"{path}:{number}: {folder}/ reaches outside the tree: {shown}")
                        elif not allowed(folder, target):
                            faults.append(f"{path}:{number}: {folder}/ reaches up: {shown}")
                        elif top_folder(target) == folder and stem(target) != stem(path):
                            pairs[stem(path)].add(stem(target))
    for folder in sorted(FOLDERS):
        graph = {p: {q for q in used if q in pairs} for p, used in pairs.items() if top_folder(p) == folder}
        for part in cycles(graph):
            cycle_faults.append(("include", folder, part))
    return checked


def read_link_lines(build):
    """Library -> the libraries of ours on its link line, from the file the build writes."""
    lines = {}
    with open(os.path.join(build, "layers", "link_lines.txt"), encoding="utf-8") as f:
        for line in f:
            name, _, linked = line.strip().partition(":")
            if name:
                lines[name] = [l for l in linked.split(";") if l in FOLDER_OF]
    return lines


def symbols(path):
    """Each object of an archive (or the shared object as one) -> (defined, referenced) names."""
    command = ["nm", "-A", "--format=posix"] + (["-D"] if path.endswith(".so") else []) + [path]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    objects = {}
    for line in out.splitlines():
        # "libx.a[object.o]: name T value size", "libx.so: name T value size"
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        defined, referenced = objects.setdefault(head, (set(), set()))
        if kind == "U":
            referenced.add(name)
        elif kind in "TDBRGSC":  # weak and local symbols do not say who owns a name
            defined.add(name)
    return objects


def check_links(build, faults, call_cycles):
    lines = read_link_lines(build)
    for library, linked in sorted(lines.items()):
        folder = FOLDER_OF[library]
        for other in linked:
            if other != library and other not in LIBRARY_ALLOWED[folder]:
                faults.append(f"{library}: links {other}, which {folder}/ may not use")

    archives = {}
    for library in lines:
        path = os.path.join(build, "libs", f"lib{library}.so") if library == "survsip" else \
            os.path.join(build, f"lib{library}.a")
        if os.path.isfile(path):
            archives[library] = path
        else:
            faults.append(f"{library}: no {os.path.relpath(path, build)} in the build tree")
    owner = {}  # symbol -> (library, object)
    per_library = {}
    for library, path in sorted(archives.items()):
        objects = symbols(path)
        per_library[library] = objects
        for obj, (defined, _) in objects.items():
            for name in defined:
                owner.setdefault(name, (library, obj))

    for library, objects in sorted(per_library.items()):
        if library == "survsip":
            continue  # a shared object: its calls are checked by the linker, its exports apart
        folder = FOLDER_OF[library]
        uses = {}
        calls = {}
        for obj, (_, referenced) in objects.items():
            calls[obj] = set()
            for name in referenced:
                if name not in owner:
                    continue
                other, other_obj = owner[name]
                if other == library:
                    if other_obj != obj:
                        calls[obj].add(other_obj)
                else:
                    uses.setdefault(other, name)
        for other, example in sorted(uses.items()):
            if other not in LIBRARY_ALLOWED[folder]:
                faults.append(f"{library}: calls {other} ({example}), which {folder}/ may not use")
            elif other not in lines.get(library, []):
                faults.append(f"{library}: calls {other} ({example}) without linking it")
        for part in cycles(calls):
            call_cycles.append(("calls", library, [p.rpartition("[")[2].rstrip("]") for p in part]))
    return len(archives)


def read_cycles_left(path):
    """The listed loops still to be broken: (kind, folder or library, members)."""
    listed = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) >= 4:
                listed.append((words[0], words[1].rstrip(":"), set(words[2:])))
    return listed


def optional(kind):
    """A listed kind ending in "?" names a loop that only some builds show (calls
    that another compiler or target inlines away): passed, and never reported gone."""
    return kind.endswith("?")


def judge_cycles(found, listed):
    """Faults for the loops not listed and for the listed ones that no loop needs."""
    faults, needed = [], set()
    for kind, scope, members in found:
        matches = [i for i, (k, s, m) in enumerate(listed)
                   if k.rstrip("?") == kind and s == scope and set(members) <= m]
        if matches:
            needed.update(matches)
        else:
            faults.append(f"{scope}: {kind} cycle: {' <-> '.join(members)}")
    for i, (kind, scope, members) in enumerate(listed):
        if i not in needed and not optional(kind):
            faults.append(f"{scope}: listed {kind} cycle is gone, remove it from the list: {' '.join(sorted(members))}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=os.getcwd(), help="the source root")
    parser.add_argument("--build", help="a build tree whose link lines and libraries are checked too")
    parser.add_argument("--cycles-left", help="a list of the loops still to be broken, passed while they last")
    args = parser.parse_args()
    reaching_up, found_cycles, link_faults = [], [], []
    checked = check_includes(args.root, reaching_up, found_cycles)
    for fault in reaching_up:
        print(fault)
    print(f"{checked} files checked, {len(reaching_up)} includes reach up")
    libraries = check_links(args.build, link_faults, found_cycles) if args.build else 0
    listed = read_cycles_left(args.cycles_left) if args.cycles_left else []
    # Loops between objects are seen only in a build tree.
    listed = [entry for entry in listed if args.build or entry[0] != "calls"]
    cycle_faults = judge_cycles(found_cycles, listed)
    for fault in cycle_faults:
        print(fault)
    print(f"{len(found_cycles)} cycles found, {len(listed)} listed as still to be broken, "
          f"{len(cycle_faults)} cycle faults")
    if args.build:
        for fault in link_faults:
            print(fault)
        print(f"{libraries} libraries checked, {len(link_faults)} link faults")
    return 1 if reaching_up or cycle_faults or link_faults or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
