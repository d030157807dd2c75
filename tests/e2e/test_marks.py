"""Marks and preferences through the real binary: the preferences answer, revision-checked writes from
concurrent clients, thread chips, channel tabs, thread marks, and stored values damaged behind the hub's back."""
import json
import os
import subprocess
import threading
import unittest

from client import EventStream, call, call_json, send, wait_settled
from hub import Hub

CONFLICT = "다른 기기가 먼저 고쳤어요. 다시 해 주세요"
THREAD_GONE = {"error": "갈래가 없어졌어요. 목록을 새로 고쳐 주세요"}
# What start-up installs in a hub whose threads carry no channel yet.
FIRST_CHANNELS = ["업무", "거래처", "자유게시판"]
DEFAULT_WORKSPACES = [{"id": "default", "name": "기본"}]


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def at_once(*calls):
    """Runs the calls on threads released together; gives their results in order."""
    results = [None] * len(calls)
    gate = threading.Barrier(len(calls))

    def run(i, fn):
        gate.wait()
        results[i] = fn()

    workers = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(calls)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return results


class MarksCase(unittest.TestCase):
    """One hub per test, with the echo engine and its own data folder."""

    def setUp(self):
        self.hub = Hub({"TAVREL_ENGINE": "echo"})
        self.first_hub = self.hub  # owns the data folder
        self.stream = EventStream(self.hub.base)

    def tearDown(self):
        self.stream.close()
        self.hub.close()
        self.first_hub.close()

    def restart(self):
        self.stream.close()
        self.hub.stop()
        self.hub = Hub({"TAVREL_ENGINE": "echo"}, data_dir=self.first_hub.data_dir)
        self.stream = EventStream(self.hub.base)

    def prefs(self, query=""):
        status, doc = call_json(self.hub, "GET", "/api/prefs" + query)
        self.assertEqual(status, 200, doc)
        return doc

    def sqlite(self, sql):
        subprocess.run(["sqlite3", "-cmd", ".timeout 5000", os.path.join(self.hub.data_dir, "chat.db")],
                       input=sql.encode(), check=True, capture_output=True)

    def new_thread(self, text="갈래"):
        """A thread whose echo answer has finished, so that no event of its turn comes later."""
        tid = send(self.hub, text)["thread"]["id"]
        wait_settled(self.hub, tid)
        return tid

    def events_until_sentinel(self):
        """Writes the default workspace list as a sentinel and gives every event (name, data) before its
        prefs_updated."""
        status, _ = call_json(self.hub, "PUT", "/api/workspaces", {"workspaces": [["default", "기본"]]})
        self.assertEqual(status, 200)
        sentinel = '[{"id":"default","name":"기본"}]'
        seen = self.stream.until(lambda n, d: n == "prefs_updated" and d["value"] == sentinel)
        return [(n, d) for n, d, _ in seen[:-1]]


class Prefs(MarksCase):
    def test_fresh_hub_answers_every_default(self):
        doc = self.prefs()
        self.assertEqual(list(doc), ["channels", "composer", "composer_rev", "macros", "rev", "tabs", "thread_chips",
                                     "workspace", "workspaces", "workspaces_rev"])
        self.assertEqual(doc["channels"], FIRST_CHANNELS)
        self.assertEqual([c["id"] for c in doc["composer"]["chips"]], ["fable", "effort", "goal", "corvessa", "chrome"])
        self.assertEqual(doc["composer"]["v"], 1)
        self.assertEqual((doc["composer_rev"], doc["macros"], doc["rev"]), (0, None, 0))
        self.assertEqual(doc["tabs"], [])  # "공모전" and "노을바다" as far as they are known channels
        self.assertEqual(doc["thread_chips"], {})
        self.assertEqual((doc["workspace"], doc["workspaces"], doc["workspaces_rev"]), ("default", DEFAULT_WORKSPACES, 0))

    def test_workspaces_and_their_chip_sets(self):
        status, doc = call_json(self.hub, "PUT", "/api/workspaces",
                                {"workspaces": [["default", "기본"], {"id": "home", "name": " 집 ", "x": 1}], "rev": 0})
        self.assertEqual((status, doc), (200, {"rev": 1, "workspaces": [{"id": "default", "name": "기본"},
                                                                        {"id": "home", "name": "집"}]}))
        status, doc = call_json(self.hub, "PUT", "/api/prefs", {"macros": [{"이름": "요약", "id": "s"}], "ws": "home"})
        self.assertEqual(status, 200, doc)
        self.assertEqual((doc["workspace"], doc["rev"], doc["channels"]), ("home", 1, FIRST_CHANNELS))
        home = self.prefs("?ws=home")
        self.assertEqual((home["workspace"], home["macros"], home["rev"], home["workspaces_rev"]),
                         ("home", [{"id": "s", "이름": "요약"}], 1, 1))
        # Another case of the id, or an unknown one, answers the default workspace.
        self.assertEqual(self.prefs("?ws=Home")["workspace"], "default")
        # Refusals write nothing.
        for body, answer in [
            ({"workspaces": [{"id": 1, "name": "x"}]}, (400, "workspaces 는 {id,name} 배열이어야 해요")),
            ({"workspaces": [["home", "집"], ["default", "기본"]]}, (400, "기본 워크스페이스(default)가 맨 앞에 있어야 해요")),
            ({"workspaces": []}, (400, "워크스페이스는 1~20개여야 해요")),
        ]:
            status, doc = call_json(self.hub, "PUT", "/api/workspaces", body)
            self.assertEqual((status, doc["error"]), answer)
        for body, answer in [({"ws": "home"}, (400, "macros 가 없어요")),
                             ({"macros": {}}, (400, "macros 는 배열이어야 해요")),
                             ({"macros": [], "ws": "work"}, (404, "워크스페이스 `work` 가 없어요"))]:
            status, doc = call_json(self.hub, "PUT", "/api/prefs", body)
            self.assertEqual((status, doc["error"]), answer)
        self.assertEqual(self.prefs()["workspaces_rev"], 1)
        self.assertIn("칩 한 벌을 쓴다", self.hub.output())

    def test_same_revision_at_once_one_wins(self):
        cases = [
            ("/api/workspaces", "workspaces", lambda i: {"workspaces": [["default", f"기본{i}"]], "rev": 0}, "workspaces"),
            ("/api/prefs", "macros", lambda i: {"macros": [{"이름": f"칩{i}"}], "rev": 0}, "macros"),
            ("/api/prefs/composer", "composer",
             lambda i: {"composer": {"chips": [{"id": "goal", "label": f"골{i}"}]}, "rev": 0}, "composer"),
        ]
        for path, key, body, field in cases:
            with self.subTest(path=path):
                answers = at_once(*[lambda i=i: call_json(self.hub, "PUT", path, body(i)) for i in range(2)])
                statuses = sorted(s for s, _ in answers)
                self.assertEqual(statuses, [200, 409], answers)
                won = next(d for s, d in answers if s == 200)
                lost = next(d for s, d in answers if s == 409)
                self.assertEqual((lost["error"], lost["rev"], lost[field]), (CONFLICT, 1, won[field]))
                events = [d for n, d in self.events_until_sentinel() if n == "prefs_updated" and d["key"] == key]
                self.assertEqual(len(events), 1, events)
                self.assertEqual((events[0]["rev"], json.loads(events[0]["value"])), (1, won[field]))

    def test_which_revisions_count(self):
        put = lambda rev: call_json(self.hub, "PUT", "/api/prefs", {"macros": [], **rev})
        self.assertEqual(put({"rev": 0})[0], 200)                       # rev 1
        for rev, expect in [({"rev": 3.0}, (200, 2)), ({"rev": "3"}, (200, 3)), ({}, (200, 4)), ({"rev": None}, (200, 5)),
                            ({"rev": -1}, (409, 5)), ({"rev": 9223372036854775808}, (200, 6)), ({"rev": 0}, (409, 6)),
                            ({"rev": 6}, (200, 7))]:
            with self.subTest(rev=rev):
                status, doc = put(rev)
                self.assertEqual((status, doc["rev"]), expect)

    def test_composer_writes(self):
        status, doc = call_json(self.hub, "PUT", "/api/prefs/composer", {})
        self.assertEqual((status, doc["rev"]), (200, 0))                 # the built-in one already stands
        note = {"id": "note", "kind": "text", "label": "메모", "header": "요약해 줘"}
        status, doc = call_json(self.hub, "PUT", "/api/prefs/composer", {"composer": {"chips": [note]}, "rev": 0},
                                headers={"User-Agent": "marks-test/1"})
        self.assertEqual((status, doc["rev"], doc["composer"]["chips"][0]["scope"]), (200, 1, "thread"))
        self.assertIn('agent="marks-test/1"', self.hub.output())
        # The same definition with the current revision: nothing written; with an old one: 409.
        self.assertEqual(call_json(self.hub, "PUT", "/api/prefs/composer", {"composer": {"chips": [note]}, "rev": 1})[1]["rev"], 1)
        status, doc = call_json(self.hub, "PUT", "/api/prefs/composer", {"composer": {"chips": [note]}, "rev": 0})
        self.assertEqual((status, doc["rev"], doc["composer"]["chips"][0]["id"]), (409, 1, "note"))
        status, doc = call_json(self.hub, "PUT", "/api/prefs/composer", {"composer": {"chips": [{"id": "x", "kind": "toggle"}]}})
        self.assertEqual((status, doc["error"]),
                         (400, "toggle 는 내장 칩(fable, effort, goal, corvessa, chrome)만 쓸 수 있어요. 새 칩은 text 로 만들어 주세요"))
        # An array body has no composer: back to the built-in definition.
        status, doc = call_json(self.hub, "PUT", "/api/prefs/composer", [1])
        self.assertEqual((status, doc["rev"], len(doc["composer"]["chips"])), (200, 2, 5))


class ThreadChips(MarksCase):
    def test_concurrent_changes_all_survive(self):
        threads = [self.new_thread(f"칩 {i}") for i in range(4)]
        changes = [(threads[i % 4], f"c{i}", i % 2 == 0 or f"값{i}") for i in range(20)]
        answers = at_once(*[lambda t=t, c=c, v=v: call_json(self.hub, "PATCH", f"/api/threads/{t}/chips", {c: v})
                            for t, c, v in changes])
        self.assertEqual([s for s, _ in answers], [200] * 20, answers)
        state = self.prefs()["thread_chips"]
        for t, c, v in changes:
            self.assertEqual(state[t][c], v)
        self.assertEqual(sorted(state), sorted(threads))

    def test_change_answers_and_refusals(self):
        tid = self.new_thread()
        status, doc = call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"goal": True})
        self.assertEqual((status, doc["thread_id"], doc["chips"]["goal"]), (200, tid, True))
        # No change: nothing written.
        self.assertEqual(call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"goal": True})[1]["chips"], doc["chips"])
        self.assertEqual(call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"fable": None})[0], 200)
        status, doc = call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"goal": None})
        self.assertEqual((status, doc["chips"]), (200, {}))
        chip_events = [d for n, d in self.events_until_sentinel() if n == "prefs_updated" and d["key"] == "thread_chips"]
        self.assertEqual([e["rev"] for e in chip_events], [1, 2])
        # The body is checked before the thread is looked up.
        for path, body, answer in [
            ("/api/threads/gone/chips", {"Goal": True}, (400, {"error": "칩 id 가 맞지 않아요: `Goal`"})),
            ("/api/threads/gone/chips", {}, (400, {"error": "바꿀 칩이 없어요"})),
            ("/api/threads/gone/chips", {"goal": True}, (404, THREAD_GONE)),
        ]:
            self.assertEqual(call_json(self.hub, "PATCH", path, body), answer)

    def test_bound_and_size_limit(self):
        # 400 entries of threads long deleted, the oldest "_at" on "d123"; the hub reads them as they are.
        state = {f"d{i:03d}": {"a": True, "_at": 10_000 + i} for i in range(400)}
        state["d123"]["_at"] = 5
        self.sqlite("INSERT INTO prefs (key,value,rev) VALUES ('thread_chips', '%s', 7)" % compact(state))
        tid = self.new_thread()
        status, _ = call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"goal": True})
        self.assertEqual(status, 200)
        after = self.prefs()["thread_chips"]
        self.assertEqual((len(after), "d123" in after, tid in after), (400, False, True))

        # 50 bytes below the limit: a new thread's entry does not fit, and nothing is written.
        big = {f"d{i:03d}": {"t": "x" * 1250, "_at": 10_000 + i} for i in range(100)}
        big["d099"]["t"] += "x" * (131072 - 50 - len(compact(big)))
        self.assertEqual(len(compact(big)), 131072 - 50)
        self.sqlite("UPDATE prefs SET value='%s', rev=20 WHERE key='thread_chips'" % compact(big))
        status, doc = call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"note": "y" * 128, "memo": "z" * 128})
        self.assertEqual((status, doc), (413, {"error": "칩 상태가 너무 커요"}))
        self.assertEqual(self.prefs()["thread_chips"], big)


class TabsAndMarks(MarksCase):
    def marks(self, tid, body):
        return call_json(self.hub, "PUT", f"/api/threads/{tid}/marks", body)

    def test_marks_three_states(self):
        tid = self.new_thread()
        status, doc = self.marks(tid, {"channel": " 업무 ", "alias": " 별명 ", "read_at_ms": 5, "unread": True})
        self.assertEqual(status, 200, doc)
        self.assertEqual(list(doc), ["thread"])
        marks = doc["thread"]["marks"]
        self.assertEqual((marks["channel"], marks["alias"], marks["read_at_ms"], marks["unread"]), ("업무", "별명", 5, True))
        marks = self.marks(tid, {"read_at_ms": 9})[1]["thread"]["marks"]
        self.assertEqual((marks["channel"], marks["read_at_ms"], marks["unread"]), ("업무", 9, False))
        marks = self.marks(tid, {"channel": None, "alias": "  ", "read_at_ms": None})[1]["thread"]["marks"]
        self.assertEqual((marks["channel"], marks["alias"], marks["read_at_ms"], marks["unread"]), (None, None, None, False))
        self.assertEqual(self.marks(tid, {"channel": "없는 채널"})[1]["thread"]["marks"]["channel"], None)
        self.assertEqual(call(self.hub, "PUT", f"/api/threads/{tid}/marks", {"pinned": "yes"})[0], 422)
        # An empty body changes nothing and announces nothing.
        self.events_until_sentinel()
        self.assertEqual(self.marks(tid, {})[0], 200)
        self.assertNotIn("thread_updated", [n for n, _ in self.events_until_sentinel()])
        call(self.hub, "DELETE", f"/api/threads/{tid}")
        self.assertEqual(self.marks(tid, {"pinned": True}), (404, THREAD_GONE))

    def test_rename_and_drop_tabs_move_threads(self):
        on_work, on_client, on_free = self.new_thread("a"), self.new_thread("b"), self.new_thread("c")
        for tid, channel in [(on_work, "업무"), (on_client, "거래처"), (on_free, "자유게시판")]:
            self.assertEqual(self.marks(tid, {"channel": channel})[0], 200)
        self.assertEqual(call_json(self.hub, "PUT", "/api/tabs", {"tabs": ["업무", "거래처"]}),
                         (200, {"channels": FIRST_CHANNELS, "tabs": ["업무", "거래처"]}))
        self.events_until_sentinel()
        # Tabs 업무, 거래처 become 대회 (업무 renamed) and 자유게시판; 거래처 is dropped.
        status, doc = call_json(self.hub, "PUT", "/api/tabs", {"tabs": ["대회", " 자유게시판 ", "[x]", "자유게시판"],
                                                               "rename": {"업무": " 대회 ", "자유게시판": 3}})
        self.assertEqual((status, doc), (200, {"channels": ["자유게시판", "대회"], "tabs": ["대회", "자유게시판"]}))
        seen = self.stream.until(lambda n, d: n == "prefs_updated" and d["key"] == "tabs")
        updates = {d["thread"]["id"]: d["thread"]["marks"]["channel"] for n, d, _ in seen if n == "thread_updated"}
        self.assertEqual(updates, {on_work: "대회", on_client: None})
        self.assertEqual([d["key"] for n, d, _ in seen if n == "prefs_updated"], ["channels", "tabs"])
        self.assertEqual(self.prefs()["tabs"], ["대회", "자유게시판"])
        self.assertEqual(call_json(self.hub, "PUT", "/api/tabs", {"tabs": "대회"}),
                         (400, {"error": "tabs 는 문자열 배열이어야 해요"}))

        # The known list survives a restart.
        self.restart()
        self.assertEqual(self.prefs()["channels"], ["자유게시판", "대회"])
        self.assertEqual(self.marks(on_free, {"channel": "대회"})[1]["thread"]["marks"]["channel"], "대회")


class Damaged(MarksCase):
    def test_damaged_values_fall_back_with_their_revisions(self):
        for key, value, rev in [("workspaces", '[{"id":"home","name":"집"}]', 4), ("macros", "[1] x", 3),
                                ("composer", '{"chips":', 2), ("thread_chips", "not json", 6), ("tabs", '{"a":1}', 1)]:
            self.sqlite(f"INSERT OR REPLACE INTO prefs (key,value,rev) VALUES ('{key}', '{value}', {rev})")
        # Known channels holding the default tabs, installed at the next start.
        self.sqlite("""UPDATE prefs SET value='["공모전","노을바다","개발"]' WHERE key='channels'""")
        self.restart()
        doc = self.prefs()
        self.assertEqual((doc["workspaces"], doc["workspaces_rev"]), (DEFAULT_WORKSPACES, 4))
        self.assertEqual((doc["macros"], doc["rev"]), (None, 3))
        self.assertEqual((len(doc["composer"]["chips"]), doc["composer_rev"]), (5, 2))
        self.assertEqual(doc["thread_chips"], {})
        self.assertEqual(doc["tabs"], ["공모전", "노을바다"])
        # The stored revision is the one to write with; a damaged chip state is replaced.
        status, doc = call_json(self.hub, "PUT", "/api/workspaces", {"workspaces": [["default", "기본"]], "rev": 4})
        self.assertEqual((status, doc["rev"]), (200, 5))
        status, doc = call_json(self.hub, "PUT", "/api/prefs", {"macros": [], "rev": 0})
        self.assertEqual((status, doc["macros"], doc["rev"]), (409, None, 3))
        tid = self.new_thread()
        self.assertEqual(call_json(self.hub, "PATCH", f"/api/threads/{tid}/chips", {"goal": True})[0], 200)
        self.assertEqual(list(self.prefs()["thread_chips"]), [tid])


if __name__ == "__main__":
    unittest.main()
