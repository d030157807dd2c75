#!/usr/bin/env python3
"""Passes ctest's output through as it comes and, just before ctest's closing summary (from its "% tests passed"
line on), lists the tests that were skipped and why, so that a green run that left tests out says so: GoogleTest's
skips and its disabled tests (a `DISABLED_` name, of the test or of its suite, never run) from the XML reports the
layer suites write (BUILD/Testing/gtest/<suite>.xml), unittest's from the verbose lines of the end-to-end suites in
ctest's log (BUILD/Testing/Temporary/LastTest.log). A unittest class skipped in its setUpClass (or a module in its
setUpModule) is listed as that class (module): every test of it was left out, not one.

    ctest --test-dir BUILD ... | python3 scripts/skipped_tests.py BUILD
    python3 scripts/skipped_tests.py --self-test    shows that the list names each kind of skip as what it is
"""
import pathlib
import re
import sys
import tempfile
import xml.etree.ElementTree as ET

SUMMARY = re.compile(r"^\d+% tests passed")
SUITE = re.compile(r"^\d+/\d+ Test: (\S+)$")
# unittest -v: "test_x (module.Class.test_x)", "setUpClass (module.Class)" or "setUpModule (module)", its
# docstring's first line after it.
CASE = re.compile(r"^(\w+) \(([\w.]+)\)")
# What a skip left out, by where it was raised.
WHOLE = {"setUpClass": "class", "setUpModule": "module"}
# Its outcome, on that line or, when the test wrote lines of its own meanwhile, at the start of one.
SKIPPED = re.compile(r"(?:^| \.\.\. )skipped (.*)$")


def gtest_skips(build):
    """(suite, test, what it was, reason) of each GoogleTest test that did not run."""
    for report in sorted((build / "Testing" / "gtest").glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except (ET.ParseError, OSError):
            continue
        for case in root.iter("testcase"):
            name = f"{case.get('classname')}.{case.get('name')}"
            skipped = case.find("skipped")
            if skipped is not None:
                lines = (skipped.get("message") or "").strip().splitlines()
                yield report.stem, name, "test", lines[-1] if lines else ""
            elif case.get("result") == "suppressed" or case.get("status") == "notrun":
                yield report.stem, name, "disabled test", "DISABLED_ in its name"


def unittest_skips(build):
    """(suite, test or class or module, what it was, reason) of each unittest skip."""
    try:
        text = (build / "Testing" / "Temporary" / "LastTest.log").read_text(errors="replace")
    except OSError:
        return
    suite, case, what = None, None, None
    for line in text.splitlines():
        if m := SUITE.match(line):
            suite, case = m.group(1), None
            continue
        if m := CASE.match(line):
            method, where = m.group(1), m.group(2)
            what = WHOLE.get(method, "test")
            case = where if what != "test" or where.endswith("." + method) else f"{where}.{method}"
        if (m := SKIPPED.search(line)) and suite and case:
            reason = m.group(1).strip()
            if len(reason) >= 2 and reason[0] == reason[-1] and reason[0] in "'\"":
                reason = reason[1:-1]
            yield suite, case, what, reason


def skip_lines(build):
    """The lines of the list: a heading that counts each kind, then one line for each skip."""
    skips = list(gtest_skips(build)) + list(unittest_skips(build))
    if not skips:
        return ["== skipped tests: none"]
    kinds = {}
    for _, _, what, _ in skips:
        kinds[what] = kinds.get(what, 0) + 1
    plural = {"class": "classes"}
    counted = ", ".join(f"{n} {what if n == 1 else plural.get(what, what + 's')}"
                        + (" (every test of it)" if what in WHOLE.values() and n == 1 else
                           " (every test of each)" if what in WHOLE.values() else "")
                        for what, n in kinds.items())
    lines = [f"== skipped tests: {counted}"]
    for suite, case, what, reason in skips:
        shown = case if what == "test" else f"{case} ({what})"
        lines.append(f"  {suite}: {shown}: {reason}")
    return lines


def print_skips(build):
    for line in skip_lines(build):
        print(line, flush=True)


def self_test():
    with tempfile.TemporaryDirectory() as folder:
        build = pathlib.Path(folder)
        assert skip_lines(build) == ["== skipped tests: none"], skip_lines(build)
        (build / "Testing" / "gtest").mkdir(parents=True)
        (build / "Testing" / "Temporary").mkdir(parents=True)
        (build / "Testing" / "gtest" / "adapters.xml").write_text(
            '<testsuites><testsuite name="Store">'
            '<testcase name="Reads" classname="Store" status="run" result="completed"/>'
            '<testcase name="OnPostgres" classname="Store" status="run" result="skipped">'
            '<skipped message="store_test.cpp:12&#x0A;no PostgreSQL"/></testcase>'
            '<testcase name="DISABLED_Slow" classname="Store" status="notrun" result="suppressed"/>'
            '</testsuite></testsuites>')
        (build / "Testing" / "Temporary" / "LastTest.log").write_text(
            "1/3 Test: e2e_test_api_docs\n"
            "setUpClass (test_api_docs.Browser) ... skipped 'needs Node.js'\n"
            "2/3 Test: e2e_test_chat\n"
            "test_ok (test_chat.Chat.test_ok) ... ok\n"
            "test_pg (test_chat.Chat.test_pg)\n"
            "The store of PostgreSQL ... skipped 'no PostgreSQL'\n"
            "3/3 Test: e2e_test_fleet\n"
            "setUpModule (test_fleet) ... skipped 'no fleet'\n")
        found = skip_lines(build)
        expected = [
            "== skipped tests: 2 tests, 1 disabled test, 1 class (every test of it), 1 module (every test of it)",
            "  adapters: Store.OnPostgres: no PostgreSQL",
            "  adapters: Store.DISABLED_Slow (disabled test): DISABLED_ in its name",
            "  e2e_test_api_docs: test_api_docs.Browser (class): needs Node.js",
            "  e2e_test_chat: test_chat.Chat.test_pg: no PostgreSQL",
            "  e2e_test_fleet: test_fleet (module): no fleet",
        ]
        assert found == expected, "\n".join(found)
    return 0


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
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    main(sys.argv[1])
