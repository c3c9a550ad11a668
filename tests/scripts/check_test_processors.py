#!/usr/bin/env python3
"""Checks how the tests of a build tree share the processors (cmake/testing.cmake).

Every test takes one processor of the resource file that test.sh gives ctest
(RESOURCE_GROUPS processors:1), or carries the label waits and takes none; and no test
asks ctest for more than one slot (PROCESSORS), because such a test starts only once
every slot is free, which on two processors is after every other test.

  check_test_processors.py BUILD_DIR   ctest's own listing of the tree's tests
  check_test_processors.py --self-test the judgement on a table of made-up tests

The listing is taken from a copy of the tree's CTestTestfile.cmake files, so that the
ctest that runs this check keeps its own log in the tree."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# What a test takes that takes one processor, as ctest's listing shows it.
ONE_PROCESSOR = [{"requirements": [{".type": "processors", "slots": 1}]}]


def faults(tests):
    """The faults of a ctest JSON listing's tests, one line each."""
    found = []
    for test in tests:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        waits = "waits" in props.get("LABELS", [])
        groups = props.get("RESOURCE_GROUPS")
        name = test["name"]
        if props.get("PROCESSORS", 1) > 1:
            found.append(f"{name}: asks for {props['PROCESSORS']} slots (PROCESSORS)")
        if waits and groups:
            found.append(f"{name}: labelled waits but takes {json.dumps(groups)}")
        elif not waits and groups != ONE_PROCESSOR:
            what = json.dumps(groups) if groups else "nothing"
            found.append(f"{name}: takes {what}, not one processor, and is not labelled waits")
    return found


def listing(build):
    """ctest --show-only=json-v1 over a copy of the build tree's test files."""
    with tempfile.TemporaryDirectory() as copy:
        for folder, _, files in os.walk(build):
            if "CTestTestfile.cmake" in files:
                target = os.path.join(copy, os.path.relpath(folder, build))
                os.makedirs(target, exist_ok=True)
                shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), target)
        out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=copy, capture_output=True,
                             text=True, check=True).stdout
    return json.loads(out)["tests"]


def self_test():
    def test(name, **props):
        return {"name": name, "properties": [{"name": k, "value": v} for k, v in props.items()]}

    one = ONE_PROCESSOR
    two = [{"requirements": [{".type": "processors", "slots": 2}]}]
    cases = [
        (test("takes_one", RESOURCE_GROUPS=one), 0),
        (test("waits", LABELS=["web", "waits"]), 0),
        (test("takes_nothing", LABELS=["web"]), 1),
        (test("takes_two", RESOURCE_GROUPS=two), 1),
        (test("waits_and_takes_one", LABELS=["waits"], RESOURCE_GROUPS=one), 1),
        (test("two_slots", RESOURCE_GROUPS=one, PROCESSORS=2), 1),
        (test("two_slots_waits", LABELS=["waits"], PROCESSORS=2), 1),
    ]
    wrong = [t["name"] for t, n in cases if len(faults([t])) != n]
    print("self-test:", "wrong judgement of " + ", ".join(wrong) if wrong else f"{len(cases)} cases judged")
    return 1 if wrong else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tests = listing(sys.argv[1])
    found = faults(tests)
    for line in found:
        print(line)
    print(f"{len(tests)} tests checked, {len(found)} faults")
    return 1 if found or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
