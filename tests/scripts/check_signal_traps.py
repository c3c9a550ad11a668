#!/usr/bin/env python3
"""Fails when a shell script of the project that traps a signal can lose it.

bash 5.2 runs a trap whose signal came just before it expands a $( ) or a <( ) (or
>( )) inside the parser state of that substitution: the trap's own command then
fails to parse ("trap: line 2: unexpected EOF while looking for matching `)'"), the
signal is lost, and the script goes on as if it had never come (a launcher that is
told to stop keeps its unit running). Backquotes and read are not parsed that way.

So in every script that traps a signal (EXIT, ERR, DEBUG and RETURN are no signals),
from its first such trap on, no code expands one: neither the lines after the trap,
nor the functions defined before it that those lines call, nor the project files they
source. Quoted text that is not expanded ('...', a here-document with a quoted
delimiter) and comments are left out. Every fault is printed; exits 1 on any.
"""
import os
import re
import subprocess
import sys

NOT_SIGNALS = {"EXIT", "0", "ERR", "DEBUG", "RETURN"}
SKIP_DIRS = {".git", "node_modules", "third_party"}


def code_of(lines):
    """Each line with comments, single-quoted text and the bodies of here-documents
    with a quoted delimiter blanked out (what bash never expands)."""
    out = []
    heredoc = None  # (delimiter, expands)
    pending = []
    for line in lines:
        if heredoc:
            delimiter, expands = heredoc
            if line.strip("\t\n") == delimiter:
                heredoc = pending.pop(0) if pending else None
                out.append("")
            else:
                out.append(line if expands else "")
            continue
        kept = []
        i, quote = 0, None
        while i < len(line):
            c = line[i]
            if quote == "'":
                if c == "'":
                    quote = None
                    kept.append(c)
                i += 1
                continue
            if c == "\\":
                kept.append(line[i:i + 2])
                i += 2
                continue
            if quote == '"':
                if c == '"':
                    quote = None
                kept.append(c)
                i += 1
                continue
            if c in "'\"":
                quote = c
                kept.append(c)
                i += 1
                continue
            if c == "#" and (i == 0 or line[i - 1] in " \t;&|("):
                break
            if line.startswith("<<", i) and not line.startswith("<<<", i):
                m = re.match(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1", line[i:])
                if m:
                    pending.append((m.group(2), m.group(1) == ""))
                    kept.append(m.group(0))
                    i += len(m.group(0))
                    continue
            kept.append(c)
            i += 1
        out.append("".join(kept))
        if pending and not heredoc:
            heredoc = pending.pop(0)
    return out


SUBSTITUTION = re.compile(r"\$\((?!\()|[<>]\(")
TRAP = re.compile(r"^\s*trap\s+('[^']*'|\"[^\"]*\"|\S+)\s+(.+)$")
FUNCTION = re.compile(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)\s*\{?\s*$")
SOURCE = re.compile(r"^\s*(?:\.|source)\s+\"?([^\"\s]+)\"?")


def first_signal_trap(code):
    for n, line in enumerate(code):
        m = TRAP.match(line)
        if not m or m.group(1) == "-":
            continue
        if any(s.upper().removeprefix("SIG") not in NOT_SIGNALS for s in m.group(2).split()):
            return n
    return None


def functions_of(code):
    """name -> (first line, last line) of each function defined at the top level."""
    found = {}
    n = 0
    while n < len(code):
        m = FUNCTION.match(code[n])
        if m:
            end = n + 1
            while end < len(code) and not re.match(r"^\}", code[end]):
                end += 1
            found[m.group(1)] = (n, end)
            n = end
        n += 1
    return found


def substitutions(code, first, last, shown, why):
    faults = []
    for n in range(first, last + 1):
        if SUBSTITUTION.search(code[n]):
            faults.append(f"{shown}:{n + 1}: {why}: {code[n].strip()}")
    return faults


def sourced_file(script, argument, root):
    here = os.path.dirname(script)
    for var in ("$sandbox_dir", "${sandbox_dir}"):
        argument = argument.replace(var, os.path.join(root, "sandbox"))
    if "$" in argument:
        return None
    return os.path.normpath(os.path.join(here, argument))


def check_after(path, code, start, root, why, seen):
    """Faults in code[start:] of path, the functions it calls and what it sources."""
    shown = os.path.relpath(path, root)
    faults = substitutions(code, start, len(code) - 1, shown, why)
    after = "\n".join(code[start:])
    for name, (first, last) in functions_of(code).items():
        if first < start and re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", after):
            faults += substitutions(code, first, last, shown, f"{why}, in {name}(), called after it")
    for line in code[start:]:
        m = SOURCE.match(line)
        if not m:
            continue
        sourced = sourced_file(path, m.group(1), root)
        if sourced is None or not os.path.isfile(sourced):
            faults.append(f"{shown}: cannot follow the file it sources after its trap: {m.group(1)}")
        elif sourced not in seen:
            seen.add(sourced)
            with open(sourced, encoding="utf-8") as f:
                faults += check_after(sourced, code_of(f.readlines()), 0, root,
                                      f"sourced after the trap of {shown}", seen)
    return faults


def shell_scripts(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith(".sh"):
                yield path
                continue
            try:
                with open(path, "rb") as f:
                    head = f.readline(80)
            except OSError:
                continue
            if head.startswith(b"#!") and re.search(rb"\b(ba)?sh\b", head):
                yield path


# The forms the scripts use in place of $( ), each with a TERM that comes just before
# the next expansion (the shell sends it to itself from the first one): each must
# keep the signal for the trap. The $( ) form itself is shown, not judged.
TRAPPED = "trap 'echo trapped; exit 0' TERM\n"
FORMS = {
    "backquotes": TRAPPED + 'x="`kill -TERM $$``echo`"\necho went on\n',
    "read": TRAPPED + "kill -TERM $$ </dev/null; read -r x </proc/self/stat\necho went on\n",
}
SHOWN = TRAPPED + 'x="$(kill -TERM $$)$(echo)"\necho went on\n'


def forms_keep_the_signal():
    faults = []
    for name, script in FORMS.items():
        result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
        if result.stdout != "trapped\n":
            faults.append(f"bash loses a signal with {name} too: {result.stdout!r} {result.stderr!r}")
    result = subprocess.run(["bash", "-c", SHOWN], capture_output=True, text=True, timeout=30)
    print("this bash with $( ):", "keeps the signal" if result.stdout == "trapped\n" else
          f"loses the signal ({result.stderr.strip()})")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    faults, trapping = forms_keep_the_signal(), 0
    for path in sorted(shell_scripts(root)):
        with open(path, encoding="utf-8", errors="replace") as f:
            code = code_of(f.readlines())
        start = first_signal_trap(code)
        if start is None:
            continue
        trapping += 1
        faults += check_after(path, code, start, root, "expanded after the script traps a signal", set())
    for fault in faults:
        print(fault)
    if trapping == 0:
        print(f"no script under {root} traps a signal: nothing was checked")
        return 1
    print(f"{trapping} scripts that trap a signal checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
