#!/usr/bin/env python3
"""Fails when the folder tree in docs/architecture.md and the folders under src/ disagree.

Every folder under src/ that holds files must have its own line in one of the page's code blocks
("src/<path>/  what it holds"), and every folder such a line names must exist.
"""
import os
import re
import sys

LINE = re.compile(r"^(src/[A-Za-z0-9_/]+/)\s")


def listed(doc_text):
    names, inside = set(), False
    for line in doc_text.splitlines():
        if line.startswith("```"):
            inside = not inside
            continue
        m = LINE.match(line) if inside else None
        if m:
            names.add(m.group(1).rstrip("/"))
    return names


def folders(repo):
    found = set()
    for dirpath, _, files in os.walk(os.path.join(repo, "src")):
        rel = os.path.relpath(dirpath, repo).replace(os.sep, "/")
        if rel != "src" and files:
            found.add(rel)
    return found


def main(repo):
    with open(os.path.join(repo, "docs", "architecture.md"), encoding="utf-8") as fh:
        names = listed(fh.read())
    real = folders(repo)
    problems = [f"{d}: folder with files but no line in docs/architecture.md" for d in sorted(real - names)]
    problems += [f"{d}: named in docs/architecture.md but not a folder" for d in sorted(names)
                 if not os.path.isdir(os.path.join(repo, d))]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
