"""The threads API through the real binary: the thread list and its housekeeping, answers streamed by the echo
engine and by the stand-in `claude` program, search, and the list answers' validators and gzip bodies."""
import gzip
import json
import os
import re
import sqlite3
import unittest

from client import EventStream, call, call_json, send, streamed_text, wait_settled
from hub import Hub, SharedHubCase, fake_claude_env

THREAD_GONE = {"error": "갈래가 없어졌어요. 목록을 새로 고쳐 주세요"}
THREAD_KEYS = ["id", "marks", "message_count", "preview", "state", "title", "updated_at_ms"]


def thread_ids(hub, query=""):
    status, doc = call_json(hub, "GET", "/api/threads" + query)
    assert status == 200, (status, doc)
    return [t["id"] for t in doc["threads"]]


class Threads(SharedHubCase):
    hub_settings = {"TAVREL_ENGINE": "echo"}

    def test_create_list_rename_and_delete(self):
        sent = send(self.hub, "목록 시험 갈래")
        self.assertEqual(list(sent), ["agent_message", "queued", "thread", "user_message"])
        self.assertIs(sent["queued"], False)
        thread = sent["thread"]
        tid = thread["id"]
        self.assertEqual(list(thread), THREAD_KEYS)
        self.assertEqual(sent["user_message"]["text"], "목록 시험 갈래")
        self.assertEqual(sent["user_message"]["thread_id"], tid)
        self.assertEqual(sent["agent_message"]["delivery"], "streaming")
        self.assertIn(tid, thread_ids(self.hub))

        # Blanks around a new title go; the answer holds the renamed thread.
        status, doc = call_json(self.hub, "PUT", f"/api/threads/{tid}/title", {"title": "  새 이름  "})
        self.assertEqual(status, 200, doc)
        self.assertEqual(list(doc), ["thread"])
        self.assertEqual(doc["thread"]["id"], tid)
        self.assertEqual(doc["thread"]["title"], "새 이름")
        status, doc = call_json(self.hub, "GET", "/api/threads")
        self.assertEqual([t["title"] for t in doc["threads"] if t["id"] == tid], ["새 이름"])
        # No title (null) leaves the stored title as it is.
        status, doc = call_json(self.hub, "PUT", f"/api/threads/{tid}/title", {"title": None})
        self.assertEqual((status, doc["thread"]["title"]), (200, "새 이름"))

        status, headers, body = call(self.hub, "DELETE", f"/api/threads/{tid}")
        self.assertEqual((status, body), (204, b""))
        self.assertNotIn(tid, thread_ids(self.hub))

        # Gone: a second delete is a bare 404, the rename and a new message the JSON error; the message list is
        # not looked up by thread and comes back empty.
        status, headers, body = call(self.hub, "DELETE", f"/api/threads/{tid}")
        self.assertEqual((status, body), (404, b""))
        self.assertEqual(call_json(self.hub, "PUT", f"/api/threads/{tid}/title", {"title": "x"}), (404, THREAD_GONE))
        self.assertEqual(call_json(self.hub, "POST", f"/api/threads/{tid}/messages", {"text": "아직 있나"}),
                         (404, THREAD_GONE))
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads/{tid}/messages"),
                         (200, {"attachments": [], "messages": []}))

    def test_unknown_thread_answers(self):
        self.assertEqual(call_json(self.hub, "PUT", "/api/threads/no-such-thread/title", {"title": "x"}),
                         (404, THREAD_GONE))
        self.assertEqual(call_json(self.hub, "POST", "/api/threads/no-such-thread/messages", {"text": "여보세요"}),
                         (404, THREAD_GONE))
        self.assertEqual(call_json(self.hub, "POST", "/api/threads/no-such-thread/handoff"), (404, THREAD_GONE))
        self.assertEqual(call_json(self.hub, "GET", "/api/threads/no-such-thread/queue"), (200, {"items": []}))

    def test_send_refusals_come_before_the_thread_lookup(self):
        tid = send(self.hub, "보내기 검사")["thread"]["id"]
        cases = [
            ({"text": " \n "}, "보낼 말이 비었어요. 글이나 첨부를 넣어 주세요"),
            ({"text": "", "attachments": ["a"] * 21}, "첨부는 20개까지 넣을 수 있어요"),
            ({"text": "x", "attachments": ["no-such-attachment"]}, "없는 첨부입니다: no-such-attachment"),
            ({"text": "x", "client_id": "a" * 129}, "client_id 는 128자까지 쓸 수 있어요"),
        ]
        for body, text in cases:
            for path in (f"/api/threads/{tid}/messages", "/api/threads/no-such-thread/messages", "/api/threads"):
                with self.subTest(body=body, path=path):
                    self.assertEqual(call_json(self.hub, "POST", path, body), (400, {"error": text}))
        # A client id of 128 characters is taken; the same id again is answered as a duplicate of the first send.
        client_id = "가" * 128
        first = send(self.hub, "한 번만", tid, client_id=client_id)
        again = send(self.hub, "한 번만", tid, client_id=client_id)
        self.assertEqual(again, {"agent_message_id": first["agent_message"]["id"], "duplicate": True,
                                 "thread": again["thread"], "user_message_id": first["user_message"]["id"]})
        self.assertEqual(again["thread"]["id"], tid)
        messages = wait_settled(self.hub, tid)
        self.assertEqual([m["text"] for m in messages if m["author"] == "user"], ["보내기 검사", "한 번만"])

    def test_message_windows(self):
        tid = send(self.hub, "하나")["thread"]["id"]
        wait_settled(self.hub, tid)
        second = send(self.hub, "둘", tid)["user_message"]["id"]
        wait_settled(self.hub, tid)
        cases = [
            ("", ["하나", "받았습니다: 하나", "둘", "받았습니다: 둘"]),
            ("?limit=1", ["받았습니다: 둘"]),
            (f"?before={second}", ["하나", "받았습니다: 하나"]),
            (f"?since={second}", ["둘", "받았습니다: 둘"]),
            ("?since=", ["하나", "받았습니다: 하나", "둘", "받았습니다: 둘"]),
            ("?before=", []),
        ]
        for query, texts in cases:
            with self.subTest(query=query):
                status, doc = call_json(self.hub, "GET", f"/api/threads/{tid}/messages{query}")
                self.assertEqual((status, [m["text"] for m in doc["messages"]]), (200, texts))

    def test_list_limits_and_paging(self):
        for text in ("첫째", "둘째", "셋째"):
            wait_settled(self.hub, send(self.hub, text)["thread"]["id"])
        self.assertEqual(len(thread_ids(self.hub, "?limit=0")), 1)
        self.assertEqual(len(thread_ids(self.hub, "?limit=2")), 2)
        status, doc = call_json(self.hub, "GET", "/api/threads")
        newest = doc["threads"][0]["updated_at_ms"]
        status, page = call_json(self.hub, "GET", f"/api/threads?before={newest}&archived=false")
        self.assertEqual(status, 200)
        self.assertTrue(page["threads"])
        self.assertTrue(all(t["updated_at_ms"] < newest and not t["marks"]["archived"] for t in page["threads"]))
        status, page = call_json(self.hub, "GET", "/api/threads?archived=true")
        self.assertEqual((status, page), (200, {"threads": []}))

    def test_handoff_of_an_idle_echo_thread(self):
        tid = send(self.hub, "넘겨 줄 갈래")["thread"]["id"]
        wait_settled(self.hub, tid)
        status, doc = call_json(self.hub, "POST", f"/api/threads/{tid}/handoff")
        self.assertEqual(status, 200, doc)
        self.assertEqual(doc["released"], True)
        self.assertEqual(doc["session_key"], "echo-session")
        self.assertEqual(doc["thread"]["id"], tid)
        self.assertIsNone(doc["work_dir"])  # no working folder configured


class AnswerStreams(unittest.TestCase):
    """One message and its follow-up, watched on the event stream, for each engine that is not the demo."""

    ENGINES = [
        ("echo", {"TAVREL_ENGINE": "echo"}, lambda text: "받았습니다: " + text),
        ("claude-cli", fake_claude_env(), lambda text: "Hello from the fake claude. You said: " + text),
    ]

    def test_answers_stream_and_are_stored(self):
        for name, env, expected in self.ENGINES:
            with self.subTest(engine=name):
                hub = Hub(env)
                stream = None
                try:
                    self.assertEqual(call_json(hub, "GET", "/api/health")[1]["engine"], name)
                    stream = EventStream(hub.base)
                    self.assertEqual(stream.next()[0], "reset")

                    sent = send(hub, "first words here")
                    tid, agent = sent["thread"]["id"], sent["agent_message"]["id"]
                    events = stream.until_ended(agent)
                    names = [e[0] for e in events]
                    self.assertEqual(names[0], "thread_opened")
                    self.assertIn("message_started", names)
                    self.assertEqual(streamed_text(events, agent), expected("first words here"))
                    ended = events[-1][1]
                    self.assertEqual((ended["thread_id"], ended["ok"]), (tid, True))
                    # Every chat event carries an id of this run, one higher each time.
                    seqs = [int(e[2].rsplit("-", 1)[1]) for e in events]
                    self.assertEqual(seqs, sorted(seqs))

                    followed = send(hub, "second words", tid)
                    agent2 = followed["agent_message"]["id"]
                    events = stream.until_ended(agent2)
                    self.assertEqual(streamed_text(events, agent2), expected("second words"))
                    self.assertTrue(events[-1][1]["ok"])

                    messages = wait_settled(hub, tid)
                    self.assertEqual([(m["author"], m["delivery"]) for m in messages],
                                     [("user", "done"), ("agent", "done")] * 2)
                    self.assertEqual([m["text"] for m in messages],
                                     ["first words here", expected("first words here"),
                                      "second words", expected("second words")])
                    self.assertIn("turn", messages[3])
                finally:
                    if stream:
                        stream.close()
                    hub.close()


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub({"TAVREL_ENGINE": "echo"})
        first = send(cls.hub, "검색할 낱말 zebraquartz 가 들어 있다")
        other = send(cls.hub, "다른 갈래의 글")
        cls.tid, cls.user_id = first["thread"]["id"], first["user_message"]["id"]
        cls.other = other["thread"]["id"]
        wait_settled(cls.hub, cls.tid)
        wait_settled(cls.hub, cls.other)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def hits(self, path):
        status, doc = call_json(self.hub, "GET", path)
        self.assertEqual(status, 200, doc)
        self.assertEqual(list(doc), ["hits"])
        return doc["hits"]

    def test_thread_and_global_search_find_the_message(self):
        # A long term goes through the index (case folded), a two-letter one through the plain scan.
        for q in ("zebraquartz", "ZebraQuartz", "%EB%82%B1%EB%A7%90"):
            with self.subTest(q=q):
                for path in (f"/api/threads/{self.tid}/search?q={q}", f"/api/search?q={q}"):
                    hits = self.hits(path)
                    self.assertIn(self.user_id, [h["message_id"] for h in hits])
                    self.assertTrue(all(h["thread_id"] == self.tid for h in hits), hits)
                hit = next(h for h in hits if h["message_id"] == self.user_id)
                self.assertEqual(list(hit), ["author", "created_at_ms", "message_id", "snippet", "thread_id",
                                             "thread_title"])
                self.assertEqual(hit["author"], "user")
                self.assertIn("낱말", hit["snippet"])
        # The echoed answer holds the word too: a limit of one gives the newest hit only.
        self.assertEqual(len(self.hits(f"/api/search?q=zebraquartz")), 2)
        self.assertEqual(len(self.hits(f"/api/search?q=zebraquartz&limit=1")), 1)
        self.assertEqual(len(self.hits(f"/api/search?q=zebraquartz&limit=0")), 1)

    def test_search_in_another_thread_or_for_a_missing_word_is_empty(self):
        self.assertEqual(self.hits(f"/api/threads/{self.other}/search?q=zebraquartz"), [])
        self.assertEqual(self.hits("/api/search?q=nowhere-to-be-found"), [])
        self.assertEqual(self.hits("/api/threads/no-such-thread/search?q=zebraquartz"), [])

    def test_blank_search_text_finds_nothing_and_blanks_around_a_word_are_dropped(self):
        self.assertEqual(self.hits("/api/search"), [])
        self.assertEqual(self.hits("/api/search?q=+%20+"), [])
        self.assertEqual(len(self.hits("/api/search?q=++zebraquartz+")), 2)

    def test_unreadable_queries_are_refused_in_plain_text(self):
        cases = [
            ("/api/search?q=x&limit=-1", "invalid digit found in string"),
            ("/api/search?q=x&limit=many", "invalid digit found in string"),
            ("/api/search?q=x&limit=", "cannot parse integer from empty string"),
            ("/api/search?q=x&limit=4294967296", "number too large to fit in target type"),
            (f"/api/threads/{self.tid}/search?q=a&q=b", "duplicate field `q`"),
            ("/api/threads?before_id=019b", "`before_id` needs `before`"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                status, headers, body = call(self.hub, "GET", path)
                self.assertEqual(status, 400)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(body.decode(), "Failed to deserialize query string: " + reason)


class PagingThroughOneMillisecond(SharedHubCase):
    """300 threads, 60 of them updated in one millisecond, paged as docs/api.md says: `before` and `before_id` of
    each page's last thread. The threads are written into the hub's store beside it, as a hub that opened them
    within one millisecond would have stored them."""

    hub_settings = {"TAVREL_ENGINE": "echo"}
    TIE_MS = 1734400000500

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rows = []
        for n in range(300):
            # The others in fours, newer and older than the 60.
            at = cls.TIE_MS if n < 60 else cls.TIE_MS - 401 + (n // 4) * 10
            # Ids whose byte order is neither their time nor the order they are written in.
            rows.append((f"0194{(n * 7919) % 10007:05d}-{n:03d}", f"갈래 {n}", at))
        with sqlite3.connect(os.path.join(cls.hub.data_dir, "chat.db"), timeout=30) as db:
            db.executemany("INSERT INTO threads (id, title, state, preview, updated_at_ms) VALUES (?, ?, 'idle', '', ?)",
                           rows)
        cls.at = {i: at for i, _, at in rows}
        cls.order = sorted(cls.at, key=lambda i: (cls.at[i], i), reverse=True)

    def test_every_thread_once_in_list_order_at_each_limit(self):
        for limit in (7, 20, 100):
            with self.subTest(limit=limit):
                seen, query = [], ""
                for _ in range(len(self.order) + 1):  # a cursor that stalls ends here instead of looping on
                    status, doc = call_json(self.hub, "GET", f"/api/threads?limit={limit}{query}")
                    self.assertEqual(status, 200, doc)
                    if not doc["threads"]:
                        break
                    seen += [t["id"] for t in doc["threads"]]
                    last = doc["threads"][-1]
                    query = f"&before={last['updated_at_ms']}&before_id={last['id']}"
                self.assertEqual(seen, self.order)

    def test_before_alone_is_the_threads_below_it(self):
        status, doc = call_json(self.hub, "GET", f"/api/threads?limit=500&before={self.TIE_MS}")
        self.assertEqual(status, 200, doc)
        self.assertEqual([t["id"] for t in doc["threads"]], [i for i in self.order if self.at[i] < self.TIE_MS])
        status, doc = call_json(self.hub, "GET", f"/api/threads?limit=500&before={self.TIE_MS + 1}")
        self.assertEqual([t["id"] for t in doc["threads"]], [i for i in self.order if self.at[i] <= self.TIE_MS])


ETAG = re.compile(r'^"[1-9a-f][0-9a-f]{0,15}"$')
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])


class ValidatorsAndGzip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub({"TAVREL_ENGINE": "echo"})
        cls.empty = call(cls.hub, "GET", "/api/threads")  # before any test adds a thread

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def test_empty_list_has_its_known_validator(self):
        status, headers, body = self.empty
        self.assertEqual((status, body), (200, b'{"threads":[]}'))
        self.assertEqual(headers["etag"], '"9415dc1b309144c"')

    def test_thread_list_answers_304_while_unchanged(self):
        wait_settled(self.hub, send(self.hub, "검증자 시험")["thread"]["id"])
        status, headers, plain = call(self.hub, "GET", "/api/threads")
        self.assertEqual(status, 200)
        etag = headers["etag"]
        self.assertRegex(etag, ETAG)
        self.assertEqual(headers["content-type"], "application/json")

        for inm in (etag, "W/" + etag, '"0", ' + etag):
            with self.subTest(if_none_match=inm):
                status, headers, body = call(self.hub, "GET", "/api/threads", headers={"If-None-Match": inm})
                self.assertEqual((status, body, headers["etag"]), (304, b"", etag))
                self.assertIsNone(headers["content-type"])
        status, _, body = call(self.hub, "GET", "/api/threads", headers={"If-None-Match": "*"})
        self.assertEqual((status, body), (200, plain))

        status, headers, packed = call(self.hub, "GET", "/api/threads", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers["content-encoding"], headers["etag"]), (200, "gzip", etag))
        self.assertIn("accept-encoding", headers["vary"].lower())
        self.assertEqual(gzip.decompress(packed), plain)
        status, _, body = call(self.hub, "GET", "/api/threads",
                               headers={"Accept-Encoding": "gzip", "If-None-Match": etag})
        self.assertEqual((status, body), (304, b""))

        # A change gives a new validator, and the old one no longer matches.
        wait_settled(self.hub, send(self.hub, "바뀐 목록")["thread"]["id"])
        status, headers, changed = call(self.hub, "GET", "/api/threads", headers={"If-None-Match": etag})
        self.assertEqual(status, 200)
        self.assertNotEqual(headers["etag"], etag)
        self.assertNotEqual(changed, plain)

    def test_large_message_list_is_sent_from_the_gzip_cache(self):
        tid = send(self.hub, "x" * 20000)["thread"]["id"]
        wait_settled(self.hub, tid)
        path = f"/api/threads/{tid}/messages"
        status, headers, plain = call(self.hub, "GET", path)
        self.assertEqual(status, 200)
        self.assertGreater(len(plain), 16384)
        self.assertIsNone(headers["content-encoding"])
        self.assertNotIn("accept-encoding", headers["vary"] or "")
        etag = headers["etag"]

        answers = [call(self.hub, "GET", path, headers={"Accept-Encoding": "gzip"}) for _ in range(2)]
        for status, headers, packed in answers:
            self.assertEqual(status, 200)
            self.assertEqual([headers[k] for k in ("etag", "content-type", "content-encoding")],
                             [etag, "application/json", "gzip"])
            self.assertIn("accept-encoding", headers["vary"].lower())
            self.assertEqual(packed[:10], GZIP_HEADER)
            self.assertEqual(gzip.decompress(packed), plain)
        self.assertEqual(answers[0][2], answers[1][2])
        self.assertEqual(json.loads(plain)["messages"][1]["text"], "받았습니다: " + "x" * 20000)


if __name__ == "__main__":
    unittest.main()
