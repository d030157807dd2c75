#!/usr/bin/env python3
"""Keeps docs/api.md and docs/settings.md in step with the code.

  docs_reference_check.py routes REPO    every route of the route table has a "### `METHOD /path`" heading in
                                         docs/api.md, and every such heading is a route of the table
  docs_reference_check.py settings REPO  every TAVREL_/CORVESSA_ name in a string of src/ is named in
                                         docs/settings.md (a CORVESSA_ name counts as its TAVREL_ twin)
  docs_reference_check.py --self-test    shows that both checks catch a page or a table that lost a line
"""
import os
import re
import sys
import tempfile

# The route table: `route("GET", "/api/health", health);` lines under src/adapters/api/ (`checked(...)` for a route
# whose access is checked before its body is read).
ROUTE = re.compile(r'\b(?:route|checked|let_go)\(\s*"([A-Z]+)"\s*,\s*"(/[^"]*)"')
# A route heading of docs/api.md.
HEADING = re.compile(r"^###\s+`([A-Z]+)\s+(/\S*)`\s*$", re.M)
# Comments, strings and character literals of C++ source, in the order they start.
LEXEME = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', re.S)
SETTING = re.compile(r"\b(?:TAVREL|CORVESSA)_([A-Z0-9][A-Z0-9_]*)\b")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".ipp")


def strings_of(source):
    """The string literals of a C++ source text, comments left out."""
    return [m.group(0) for m in LEXEME.finditer(source) if m.group(0).startswith('"')]


def without_comments(source):
    return LEXEME.sub(lambda m: "" if m.group(0).startswith("/") else m.group(0), source)


def sources(root):
    for dirpath, _, files in os.walk(root):
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    yield path, fh.read()


def read(path):
    with open(path, encoding="utf-8") as fh:
        return fh.read()


def table_routes(repo):
    found = set()
    for _, text in sources(os.path.join(repo, "src", "adapters", "api")):
        found.update(ROUTE.findall(without_comments(text)))
    return found


def check_routes(repo):
    table = table_routes(repo)
    page = read(os.path.join(repo, "docs", "api.md"))
    headings = HEADING.findall(page)
    documented = set(headings)
    problems = [f"{m} {p}: in the route table but has no heading in docs/api.md" for m, p in sorted(table - documented)]
    problems += [f"{m} {p}: heading in docs/api.md but not in the route table" for m, p in sorted(documented - table)]
    seen = set()
    for h in headings:
        if h in seen:
            problems.append(f"{h[0]} {h[1]}: more than one heading in docs/api.md")
        seen.add(h)
    if not table:
        problems.append("no route found in src/adapters/api/ (has the route() form changed?)")
    return problems


def settings_read(repo):
    found = {}
    for path, text in sources(os.path.join(repo, "src")):
        for literal in strings_of(text):
            for rest in SETTING.findall(literal):
                found.setdefault("TAVREL_" + rest, os.path.relpath(path, repo))
    return found


def check_settings(repo):
    page = read(os.path.join(repo, "docs", "settings.md"))
    named = {"TAVREL_" + rest for rest in SETTING.findall(page)}
    read_names = settings_read(repo)
    problems = [f"{name}: read in {where} but not named in docs/settings.md"
                for name, where in sorted(read_names.items()) if name not in named]
    if not read_names:
        problems.append("no TAVREL_ name found in src/")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as repo:
        def put(rel, text):
            p = os.path.join(repo, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as fh:
                fh.write(text)

        put("src/adapters/api/api.cpp",
            'route("GET", "/api/health", health);\n'
            '  route( "DELETE", "/api/threads/{id}/queue/{qid}", remove);\n'
            '// route("POST", "/api/old", gone);\n')
        put("docs/api.md", "### `GET /api/health`\n\n### `DELETE /api/threads/{id}/queue/{qid}`\n")
        assert check_routes(repo) == [], check_routes(repo)

        put("src/adapters/api/api.cpp",
            'route("GET", "/api/health", health);\nroute("POST", "/api/threads", create);\n')
        found = check_routes(repo)
        assert found == [
            "POST /api/threads: in the route table but has no heading in docs/api.md",
            "DELETE /api/threads/{id}/queue/{qid}: heading in docs/api.md but not in the route table",
        ], found
        put("docs/api.md", "### `GET /api/health`\n### `POST /api/threads`\n### `GET /api/health`\n")
        assert check_routes(repo) == ["GET /api/health: more than one heading in docs/api.md"], check_routes(repo)

        put("src/support/core/config.cpp",
            'auto a = env_var("TAVREL_BIND", env);\n'
            'const char* b = std::getenv("CORVESSA_LOG");\n'
            'auto text = "echo 엔진은 Postgres(TAVREL_DB_URL)에 붙지 않는다";\n'
            '// "TAVREL_IN_A_COMMENT" is not read\n'
            '/* nor "TAVREL_IN_A_BLOCK" */ TAVREL_TRY(x);\n'
            'auto url = "https://host//path"; auto c = env_var("TAVREL_TOKEN", env);\n')
        put("docs/settings.md", "| `TAVREL_BIND` | a | b |\n| `TAVREL_LOG` | a | b |\n| `TAVREL_DB_URL` | a | b |\n")
        found = check_settings(repo)
        assert found == ["TAVREL_TOKEN: read in src/support/core/config.cpp but not named in docs/settings.md"], found
        put("docs/settings.md", "| `TAVREL_BIND` | a | b |\n| `TAVREL_DB_URL` | a | b |\n`TAVREL_TOKEN`\n")
        found = check_settings(repo)
        assert found == ["TAVREL_LOG: read in src/support/core/config.cpp but not named in docs/settings.md"], found
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3 or argv[1] not in ("routes", "settings"):
        print(__doc__)
        return 2
    problems = check_routes(argv[2]) if argv[1] == "routes" else check_settings(argv[2])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
