#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: support/core, support/async, domain, app, adapters, adapters/api, bootstrap, main.cpp.
adapters/api (the HTTP routes and the request kit) is the top of the adapters: it may include every other adapter
area, and no other adapter area may include it. support/core and domain must not include Boost.Asio or
Boost.Beast at all.
"""
import os
import re
import sys
import tempfile

LAYERS = ["support/core", "support/async", "domain", "app", "adapters", "adapters/api", "bootstrap"]
RANK = {name: i for i, name in enumerate(LAYERS)}
NO_ASIO = {"support/core", "domain"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
ASIO = re.compile(r'^boost/(asio|beast)(/|\.hpp)')


def layer_of(rel):
    for name in sorted(LAYERS, key=len, reverse=True):
        if rel == name or rel.startswith(name + "/"):
            return name
    return None


def check(root):
    problems = []
    for dirpath, _, files in os.walk(root):
        for f in files:
            if not f.endswith((".hpp", ".cpp", ".h", ".ipp")):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            own = layer_of(rel)
            own_rank = RANK[own] if own else len(LAYERS)  # main.cpp sits above everything
            with open(path, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            for inc in INCLUDE.findall(text):
                target = layer_of(inc)
                if target is not None and RANK[target] > own_rank:
                    problems.append(f"{rel}: includes {inc} from the higher layer {target}")
                if own in NO_ASIO and ASIO.match(inc):
                    problems.append(f"{rel}: {own} must not include {inc}")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def put(rel, text):
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as fh:
                fh.write(text)
        put("support/core/a.hpp", "#pragma once\n")
        put("domain/ok.hpp", '#include "support/core/a.hpp"\n')
        put("app/ok.hpp", '#include "domain/ok.hpp"\n#include <boost/asio/awaitable.hpp>\n')
        put("adapters/http/router.hpp", '#include "app/ok.hpp"\n')
        put("adapters/api/state.hpp", '#include "adapters/http/router.hpp"\n')
        put("adapters/api/threads/routes.cpp", '#include "adapters/api/state.hpp"\n')
        put("bootstrap/assemble.cpp", '#include "adapters/api/state.hpp"\n')
        assert check(root) == [], check(root)
        put("domain/bad.hpp", '#include "adapters/x.hpp"\n')
        put("support/core/bad.cpp", "#include <boost/asio.hpp>\n")
        put("adapters/http/tokens.hpp", '#include "adapters/api/state.hpp"\n')
        found = check(root)
        assert any("domain/bad.hpp" in p for p in found), found
        assert any("support/core/bad.cpp" in p for p in found), found
        assert any("adapters/http/tokens.hpp" in p and "adapters/api" in p for p in found), found
        assert len(found) == 3, found
    print("layer check self-test passed")


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        sys.exit(0)
    found = check(sys.argv[1])
    for p in found:
        print(p)
    sys.exit(1 if found else 0)
