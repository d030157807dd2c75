"""The context report and the file view against the real binary, with a fake home and work folder."""
import hashlib
import hmac
import json
import os
import socket
import tempfile
import unittest
import urllib.parse

from client import call
from hub import Hub

NOT_HERE = "여기서는 열 수 없는 경로예요"
NOT_A_FILE = "파일이 아니라서 열 수 없어요"
NOT_TEXT = "글자가 아닌 파일이라 열 수 없어요"
NOT_FOUND = "No such file or directory"
LIMIT = 262144


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data.encode("utf-8") if isinstance(data, str) else data)


def get_json(hub, path, headers=None):
    status, _, body = call(hub, "GET", path, headers=headers)
    return status, (json.loads(body) if body else None)


def view(hub, path, headers=None):
    return get_json(hub, "/api/context/file?path=" + urllib.parse.quote(path, safe=""), headers)


def group(report, key):
    return next(g for g in report["groups"] if g["key"] == key)


def item(report, item_id):
    return next(i for g in report["groups"] for i in g["items"] if i["id"] == item_id)


class FakeHome:
    """A home folder with a `.claude` folder and a work folder, in one temporary folder."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        base = os.path.realpath(self.tmp.name)
        self.home = os.path.join(base, "home")
        self.dot = os.path.join(self.home, ".claude")
        self.work = os.path.join(base, "work")
        self.outside = os.path.join(base, "outside")
        for d in (self.dot, self.work, self.outside):
            os.makedirs(d)

    def settings(self, work=True, **extra):
        env = {"HOME": self.home, **extra}
        if work:
            env["TAVREL_WORK_DIR"] = self.work
        return env


class ContextWithWorkFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeHome()
        write(f"{cls.fake.home}/.claude.json", "{}")
        cls.hub = Hub(cls.fake.settings(TAVREL_STALL_MS="1500", TAVREL_TITLE_MODEL="off", TAVREL_MODEL="opus",
                                        TAVREL_PERMISSION_MODE="acceptEdits", TAVREL_CLAUDE_BIN="/opt/bin/claude"))

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.fake.tmp.cleanup()

    def assert_refused(self, path, text):
        status, body = view(self.hub, path)
        self.assertEqual((status, body), (403, {"error": text}), path)

    def test_report_lists_the_context_files_of_both_scopes(self):
        f = self.fake
        claude_md = "# 프로젝트 규칙\n\n본문\n"
        settings = '{\n  "permissions": {}\n}\n'
        user_rules = "\n---\n사용자 규칙\n"
        write(f"{f.work}/CLAUDE.md", claude_md)
        write(f"{f.work}/.claude/settings.json", settings)
        write(f"{f.work}/.claude/skills/deploy/SKILL.md", "---\nname: 배포\ndescription: '빌드를 내보낸다'\n---\n# Deploy\n")
        write(f"{f.work}/.claude/skills/notes/SKILL.md", "# 메모 규칙\n")
        os.makedirs(f"{f.work}/.claude/skills/empty")
        write(f"{f.work}/.claude/skills/loose.md", "a file, not a skill")
        write(f"{f.work}/.claude/agents/a.md", "---\ndescription: 검토자\n---\n")
        write(f"{f.work}/.claude/agents/b.MD", "capital extension")
        os.makedirs(f"{f.work}/.claude/agents/x.md")
        write(f"{f.dot}/CLAUDE.md", user_rules)

        status, report = get_json(self.hub, "/api/context")
        self.assertEqual(status, 200, report)
        self.assertEqual(list(report), ["always_bytes", "count", "groups"])
        self.assertEqual([g["key"] for g in report["groups"]], ["turn", "runtime", "project", "user"])

        project = group(report, "project")
        self.assertEqual(project["title"], "작업 폴더")
        self.assertEqual(project["note"], f"{f.work} — 이 폴더에서 클로드가 돈다")
        self.assertEqual([i["title"] for i in project["items"]],
                         ["a.md", "CLAUDE.md", "notes", "settings.json", "x.md", "배포",
                          ".mcp.json", "AGENTS.md", "CLAUDE.local.md", "settings.local.json"])
        rules = item(report, f"{f.work}/CLAUDE.md")
        self.assertEqual(rules, {"bytes": len(claude_md.encode()), "id": f"{f.work}/CLAUDE.md", "kind": "rules",
                                 "path": f"{f.work}/CLAUDE.md", "subtitle": "프로젝트 규칙", "title": "CLAUDE.md",
                                 "when": "always"})
        self.assertEqual(item(report, f"{f.work}/.claude/settings.json")["subtitle"], "{")
        deploy = item(report, f"{f.work}/.claude/skills/deploy/SKILL.md")
        self.assertEqual((deploy["title"], deploy["subtitle"], deploy["kind"], deploy["when"]),
                         ("배포", "빌드를 내보낸다", "skill", "on_demand"))
        self.assertEqual(item(report, f"{f.work}/.claude/skills/notes/SKILL.md")["subtitle"], "메모 규칙")
        self.assertEqual(item(report, f"{f.work}/.claude/agents/a.md")["subtitle"], "검토자")
        folder_agent = item(report, f"{f.work}/.claude/agents/x.md")
        self.assertNotIn("subtitle", folder_agent)
        self.assertNotIn("missing", folder_agent)
        missing = item(report, f"{f.work}/.mcp.json")
        self.assertEqual(missing, {"id": f"{f.work}/.mcp.json", "kind": "mcp", "missing": True,
                                   "path": f"{f.work}/.mcp.json", "title": ".mcp.json", "when": "always"})

        user = group(report, "user")
        self.assertEqual((user["title"], user["note"]), ("내 계정 전체", f"{f.dot} — 어느 폴더에서 돌든 함께 실린다"))
        self.assertEqual([i["title"] for i in user["items"]], [".claude.json", "CLAUDE.md", "settings.json"])
        self.assertEqual(item(report, f"{f.dot}/CLAUDE.md")["subtitle"], "사용자 규칙")

        self.assertEqual(report["count"], 5 + 7 + 10 + 3)
        self.assertEqual(report["always_bytes"], len(claude_md.encode()) + len(settings) + len(user_rules.encode()) + 2)

    def test_runtime_group_shows_the_settings_the_hub_started_with(self):
        status, report = get_json(self.hub, "/api/context")
        self.assertEqual(status, 200)
        runtime = group(report, "runtime")
        self.assertEqual((runtime["title"], runtime["note"]), ("실행 값", "서버를 띄운 환경변수(TAVREL_*)가 정한다"))
        self.assertEqual([(i["id"], i["subtitle"]) for i in runtime["items"]], [
            ("run.bin", "/opt/bin/claude"),
            ("run.side", "끔 — 제목은 첫 줄 규칙으로 짓는다"),
            ("run.permission", "acceptEdits"),
            ("run.stall", "1초 동안 출력이 없으면 끊는다"),
            ("run.model", "opus"),
            ("run.engine", "demo"),
            ("run.cwd", self.fake.work),
        ])
        for i in runtime["items"]:
            self.assertEqual(i["kind"], "runtime")
            self.assertNotIn("path", i)
            self.assertNotIn("bytes", i)
        turn = group(report, "turn")
        self.assertEqual([(i["id"], i["when"]) for i in turn["items"]], [
            ("turn.location", "per_turn"), ("turn.prompt", "always"), ("turn.history", "per_turn"),
            ("turn.session", "per_turn"), ("turn.files", "per_turn")])
        self.assertEqual({i["kind"] for i in turn["items"]}, {"conversation"})

    def test_view_shows_text_up_to_the_limit(self):
        f = self.fake
        write(f"{f.work}/big/large.txt", "a" * 300000)
        write(f"{f.work}/big/exact.md", "b" * LIMIT)
        write(f"{f.work}/src/main.rs", "fn main() {}\n")

        status, large = view(self.hub, f"{f.work}/big/large.txt")
        self.assertEqual(status, 200, large)
        self.assertEqual(list(large), ["bytes", "limit", "path", "siblings", "text", "truncated"])
        self.assertEqual((large["bytes"], large["limit"], large["truncated"], len(large["text"])),
                         (300000, LIMIT, True, LIMIT))
        self.assertEqual(large["siblings"], [{"bytes": LIMIT, "path": f"{f.work}/big/exact.md"}])

        status, exact = view(self.hub, f"{f.work}/big/exact.md")
        self.assertEqual((status, exact["bytes"], exact["truncated"]), (200, LIMIT, False))

        # Any text file under a root opens, listed or not.
        status, source = view(self.hub, f"{f.work}/src/main.rs")
        self.assertEqual((status, source["text"], source["path"]), (200, "fn main() {}\n", f"{f.work}/src/main.rs"))

        status, rc = view(self.hub, f"{f.home}/.claude.json")
        self.assertEqual((status, rc["path"] if status == 200 else rc), (200, f"{f.home}/.claude.json"))

    def test_view_refuses_what_is_not_text(self):
        f = self.fake
        write(f"{f.work}/odd/zero.md", b"abc\x00def")
        os.mkfifo(f"{f.work}/odd/pipe.md")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(f"{f.work}/odd/sock.md")
        self.assert_refused(f"{f.work}/odd/zero.md", NOT_TEXT)
        self.assert_refused(f"{f.work}/odd", NOT_A_FILE)
        self.assert_refused(f"{f.work}/odd/pipe.md", NOT_A_FILE)
        self.assert_refused(f"{f.work}/odd/sock.md", NOT_A_FILE)
        self.assert_refused(f.dot, NOT_A_FILE)

    def test_view_lists_forty_sorted_siblings_without_itself(self):
        f = self.fake
        names = [f"m{i:02d}.md" for i in range(45)]
        for name in names:
            write(f"{f.work}/many/{name}", name)
        write(f"{f.work}/many/other.PNG", "x")
        status, body = view(self.hub, f"{f.work}/many/m07.md")
        self.assertEqual(status, 200, body)
        paths = [s["path"] for s in body["siblings"]]
        self.assertEqual(len(paths), 40)
        self.assertEqual(paths, sorted(paths))
        self.assertNotIn(f"{f.work}/many/m07.md", paths)
        self.assertTrue(set(paths) <= {f"{f.work}/many/{n}" for n in names})
        self.assertEqual({s["bytes"] for s in body["siblings"]}, {len("m00.md")})

    def test_view_refuses_paths_that_lead_out_of_the_roots(self):
        f = self.fake
        write(f"{f.outside}/secret.md", "outside")
        write(f"{f.home}/.claude.json.bak", "{}")
        write(f"{f.work}/in/a.md", "a")
        os.symlink("/etc", f"{f.work}/etc")
        os.symlink("/etc/passwd", f"{f.dot}/host.md")
        for path in [
            f"{f.work}/../outside/secret.md",
            f"{f.work}/in/../../outside/secret.md",
            f"{f.work}/gone/../in/a.md",  # cannot be resolved and holds ".."
            f"{f.work}/etc/passwd",
            f"{f.dot}/host.md",
            f"{f.home}/.claude.json.bak",
            f"{f.work}/in/a.md\x00.txt",
            f"{f.outside}/missing.md",
            "relative.md",
            "",
        ]:
            self.assert_refused(path, NOT_HERE)
        self.assert_refused(f"{f.work}/in/missing.md", NOT_FOUND)
        self.assert_refused(f"{f.dot}/agents/missing.md", NOT_FOUND)

    def test_view_lists_only_siblings_that_resolve_inside_a_root(self):
        f = self.fake
        write(f"{f.work}/links/self.md", "self")
        write(f"{f.work}/links/plain.txt", "plain")
        write(f"{f.outside}/secret.md", "outside")
        os.symlink("/etc/passwd", f"{f.work}/links/passwd.txt")
        os.symlink("/proc/self/environ", f"{f.work}/links/environ.md")
        os.symlink(f"{f.outside}/secret.md", f"{f.work}/links/secret.md")
        os.symlink(f"{f.work}/links/plain.txt", f"{f.work}/links/inside.md")
        os.symlink(f"{f.dot}/CLAUDE.md", f"{f.work}/links/other-root.md")
        write(f"{f.dot}/CLAUDE.md", "user rules")
        status, body = view(self.hub, f"{f.work}/links/self.md")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["siblings"], [{"bytes": 5, "path": f"{f.work}/links/inside.md"},
                                            {"bytes": 10, "path": f"{f.work}/links/other-root.md"},
                                            {"bytes": 5, "path": f"{f.work}/links/plain.txt"}])

    def test_view_never_shows_or_lists_credential_files(self):
        f = self.fake
        names = [".credentials.json", ".env", "id_ed25519", "x.pem"]
        for root in (f.dot, f.work):
            write(f"{root}/keys/visible.md", "ok")
            for name in names:
                write(f"{root}/keys/{name}", "secret")
                self.assert_refused(f"{root}/keys/{name}", NOT_HERE)
            status, body = view(self.hub, f"{root}/keys/visible.md")
            self.assertEqual(status, 200, body)
            self.assertEqual(body["siblings"], [])

    def test_missing_or_repeated_path_is_the_query_readers_400(self):
        for query in ("", "?other=1", "?path=a&path=b"):
            status, _, body = call(self.hub, "GET", "/api/context/file" + query)
            self.assertEqual(status, 400, query)
            self.assertTrue(body.startswith(b"Failed to deserialize query string: "), body)


class ContextListShowsNothingTheViewRefuses(unittest.TestCase):
    """Links that lead where the file view refuses to go: the report lists their entries without any of the
    target's text (a skill, agent or command leading to a credential file not at all), and the view refuses them
    as it always did."""

    TOKEN = "sk-ant-oat01-LEAKED-TOKEN"
    OUTSIDE = "---\nname: LEAKED-NAME\ndescription: LEAKED-DESCRIPTION\n---\n# LEAKED-LINE\n"

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeHome()
        f = cls.fake
        write(f"{f.dot}/.credentials.json", json.dumps({"claudeAiOauth": {"accessToken": cls.TOKEN}}))
        write(f"{f.outside}/notes.md", cls.OUTSIDE)
        cls.hub = Hub(f.settings())

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.fake.tmp.cleanup()

    def report_text(self):
        status, _, body = call(self.hub, "GET", "/api/context")
        self.assertEqual(status, 200)
        return body.decode("utf-8"), json.loads(body)

    def test_each_link_is_listed_without_the_targets_text(self):
        f = self.fake
        credentials = f"{f.dot}/.credentials.json"
        cases = [
            # (link, target, listed)
            (f"{f.work}/CLAUDE.md", credentials, True),
            (f"{f.work}/CLAUDE.md", f"{f.outside}/notes.md", True),
            (f"{f.dot}/CLAUDE.md", f"{f.outside}/notes.md", True),
            (f"{f.dot}/agents/a.md", f"{f.outside}/notes.md", True),
            (f"{f.dot}/skills/s/SKILL.md", f"{f.outside}/notes.md", True),
            # The login token under other names: never listed as a skill, agent or command, text never shown.
            (f"{f.dot}/agents/notes.md", credentials, False),
            (f"{f.work}/.claude/skills/t/SKILL.md", credentials, False),
            (f"{f.work}/AGENTS.md", credentials, True),
        ]
        for link, target, listed in cases:
            with self.subTest(link=link, target=target):
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(target, link)
                try:
                    text, report = self.report_text()
                    for leaked in (self.TOKEN, "claudeAiOauth", "LEAKED"):
                        self.assertNotIn(leaked, text)
                    paths = {i.get("path"): i for g in report["groups"] for i in g["items"]}
                    self.assertEqual(link in paths, listed, link)
                    if listed:
                        entry = paths[link]
                        self.assertNotIn("subtitle", entry)
                        self.assertNotIn("missing", entry)
                        self.assertEqual(entry["bytes"], os.path.getsize(target))
                    if link.endswith("SKILL.md") and listed:
                        self.assertEqual(paths[link]["title"], os.path.basename(os.path.dirname(link)))
                    self.assertEqual(view(self.hub, link), (403, {"error": NOT_HERE}))
                finally:
                    os.unlink(link)

        # A plain file at the same places still has its subtitle.
        write(f"{f.work}/CLAUDE.md", "# 평범한 규칙\n")
        write(f"{f.dot}/agents/a.md", "---\ndescription: 평범한 에이전트\n---\n")
        _, report = self.report_text()
        self.assertEqual(item(report, f"{f.work}/CLAUDE.md")["subtitle"], "평범한 규칙")
        self.assertEqual(item(report, f"{f.dot}/agents/a.md")["subtitle"], "평범한 에이전트")
        self.assertEqual(view(self.hub, f"{f.work}/CLAUDE.md")[1]["text"], "# 평범한 규칙\n")


class ContextWithoutWorkFolder(unittest.TestCase):
    def test_three_groups_and_the_stall_and_side_model_texts(self):
        fake = FakeHome()
        try:
            for stall, text in [("90000", "90초 동안 출력이 없으면 끊는다"), ("999", "0초 동안 출력이 없으면 끊는다"),
                                ("0", "끔 — 조용해도 끊지 않는다(취소는 사람이 한다)")]:
                hub = Hub(fake.settings(work=False, TAVREL_STALL_MS=stall))
                try:
                    status, report = get_json(hub, "/api/context")
                    self.assertEqual(status, 200)
                    self.assertEqual([g["key"] for g in report["groups"]], ["turn", "runtime", "user"])
                    self.assertEqual(item(report, "run.stall")["subtitle"], text)
                    self.assertEqual(item(report, "run.cwd")["subtitle"], "서버를 띄운 자리")
                    self.assertEqual(item(report, "run.model")["subtitle"], "CLI 기본값")
                    self.assertEqual(item(report, "run.side")["subtitle"],
                                     "haiku — 제목·두 줄 요약·다음 한마디를 따로 짓는다(대화에는 안 실린다)")
                    # Nothing exists in this home: three missing entries, no bytes.
                    self.assertEqual(report["count"], 5 + 7 + 3)
                    self.assertEqual(report["always_bytes"], 0)
                    write(f"{fake.work}/a.md", "a")
                    self.assertEqual(view(hub, f"{fake.work}/a.md"), (403, {"error": NOT_HERE}))
                finally:
                    hub.close()
        finally:
            fake.tmp.cleanup()


class ContextWithHubToken(unittest.TestCase):
    TOKEN = "context-test-token"

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeHome()
        write(f"{cls.fake.dot}/CLAUDE.md", "rules")
        cls.hub = Hub(cls.fake.settings(TAVREL_TOKEN=cls.TOKEN))

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.fake.tmp.cleanup()

    def test_both_routes_take_the_token_from_the_header_only(self):
        view_token = hmac.new(self.TOKEN.encode(), b"tavrel-view-v1", hashlib.sha256).hexdigest()
        file_path = "/api/context/file?path=" + urllib.parse.quote(f"{self.fake.dot}/CLAUDE.md", safe="")
        for path in ("/api/context", file_path):
            sep = "&" if "?" in path else "?"
            for query in ("", f"{sep}token={self.TOKEN}", f"{sep}token={view_token}"):
                status, body = get_json(self.hub, path + query)
                self.assertEqual((status, body), (401, {"error": "토큰이 필요해요"}), path + query)
            status, body = get_json(self.hub, path, {"Authorization": f"Bearer {self.TOKEN}"})
            self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
