#!/usr/bin/env python3
"""Writes the linker options that let the hub binary serve a module it opens at run time.

Usage: module_imports.py MODULE OUT LIBRARY...

A module (the PostgreSQL store) is built without the hub's own code: it takes that code from the binary that
opens it. OUT gets, for every symbol the module leaves undefined and one of the static LIBRARY archives (the
layers) defines, `-u SYMBOL` (the binary links it even where the binary itself does not call it) and
`--export-dynamic-symbol=SYMBOL` (the module finds it). Objects the module defines with vague linkage (template
statics, statics of inline functions, their guards) are exported too, so that the module binds to the binary's
copy and the process holds one of each.
"""
import subprocess
import sys


def symbols(args):
    out = subprocess.run(["nm", "-P", *args], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        # Archive member headers ("lib.a[x.o]:") have no type column.
        if len(parts) >= 2 and not parts[0].endswith(":"):
            yield parts[0].split("@", 1)[0], parts[1]


def main():
    module, out, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    undefined = {name for name, kind in symbols(["-D", "--undefined-only", module])}
    shared_objects = {name for name, kind in symbols(["-D", "--defined-only", module]) if kind in ("V", "u")}
    defined = set()
    for library in libraries:
        defined.update(name for name, kind in symbols(["--defined-only", library]) if kind not in ("U", "w", "v"))
    imports = sorted(undefined & defined)
    lines = [f"-u {name}" for name in imports]
    lines += [f"--export-dynamic-symbol={name}" for name in sorted(set(imports) | shared_objects)]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
