#!/usr/bin/env python3
"""Passes ctest's output through as it comes and, just before ctest's closing summary (from its "% tests passed"
line on), lists the tests that were skipped and why, so that a green run that left tests out says so: GoogleTest's
skips from the XML reports the layer suites write (BUILD/Testing/gtest/<suite>.xml), unittest's from the verbose
lines of the end-to-end suites in ctest's log (BUILD/Testing/Temporary/LastTest.log).

    ctest --test-dir BUILD ... | python3 scripts/skipped_tests.py BUILD
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

SUMMARY = re.compile(r"^\d+% tests passed")
SUITE = re.compile(r"^\d+/\d+ Test: (\S+)$")
# unittest -v: "test_x (module.Class.test_x)" or "setUpClass (module.Class)", its docstring's first line after it.
CASE = re.compile(r"^(\w+) \(([\w.]+)\)")
# Its outcome, on that line or, when the test wrote lines of its own meanwhile, at the start of one.
SKIPPED = re.compile(r"(?:^| \.\.\. )skipped (.*)$")


def gtest_skips(build):
    for report in sorted((build / "Testing" / "gtest").glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except (ET.ParseError, OSError):
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is None:
                continue
            lines = (skipped.get("message") or "").strip().splitlines()
            yield report.stem, f"{case.get('classname')}.{case.get('name')}", lines[-1] if lines else ""


def unittest_skips(build):
    try:
        text = (build / "Testing" / "Temporary" / "LastTest.log").read_text(errors="replace")
    except OSError:
        return
    suite, case = None, None
    for line in text.splitlines():
        if m := SUITE.match(line):
            suite, case = m.group(1), None
            continue
        if m := CASE.match(line):
            method, where = m.group(1), m.group(2)
            case = where if where.endswith("." + method) else f"{where}.{method}"
        if (m := SKIPPED.search(line)) and suite and case:
            reason = m.group(1).strip()
            if len(reason) >= 2 and reason[0] == reason[-1] and reason[0] in "'\"":
                reason = reason[1:-1]
            yield suite, case, reason


def print_skips(build):
    skips = list(gtest_skips(build)) + list(unittest_skips(build))
    if not skips:
        print("== skipped tests: none", flush=True)
        return
    print(f"== skipped tests: {len(skips)}", flush=True)
    for suite, case, reason in skips:
        print(f"  {suite}: {case}: {reason}", flush=True)


def main(build):
    held = []
    for line in sys.stdin:
        if held or SUMMARY.match(line):
            held.append(line)
            continue
        sys.stdout.write(line)
        sys.stdout.flush()
    print_skips(pathlib.Path(build))
    sys.stdout.writelines(held)
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1])
