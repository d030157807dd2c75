"""Write routes whose callers go away a few milliseconds after their request (a close or a reset), half of them while
another connection holds chat.db's write lock so that the hub's write waits past the caller's going: no record is
ever left half written. And a stop answered `cancelled: true` while the store is slow, then a SIGKILL: the next
start honours the stop and never resumes the answer."""
import contextlib
import json
import os
import signal
import socket
import sqlite3
import struct
import threading
import time
import unittest

from client import call, call_json, send, wait_settled
from hub import Hub, RoomForSockets, fake_claude_env, wait_for

CUTS = 100  # cut callers per route
STOP_NOTICE = "🛑 사용자가 중단했습니다."
RESUME_MARKER = "[자동 이어서]"


@contextlib.contextmanager
def write_lock(db, linger_s=0.03):
    """While inside, and `linger_s` after, another connection holds the database's write lock."""
    conn = sqlite3.connect(db, timeout=10, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        yield
        time.sleep(linger_s)
        conn.execute("COMMIT")
    finally:
        conn.close()


def snapshot(db, queries):
    """The rows of each query, read in one read transaction: one moment of the store."""
    conn = sqlite3.connect(db, timeout=10, isolation_level=None)
    try:
        conn.execute("BEGIN")
        out = [conn.execute(q).fetchall() for q in queries]
        conn.execute("COMMIT")
        return out
    finally:
        conn.close()


class WriteCuts(RoomForSockets):
    def setUp(self):
        self.hub = Hub(fake_claude_env())
        self.db = os.path.join(self.hub.data_dir, "chat.db")

    def tearDown(self):
        self.hub.close()

    def cut(self, method, path, body, i):
        """Caller number i: sends its request and goes away (i % 21) ms later, closing or (odd i) resetting."""
        data = json.dumps(body).encode("utf-8") if body is not None else b""
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n").encode("ascii")
        s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
        try:
            s.sendall(head + data)
            time.sleep((i % 21) / 1000)
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            s.close()

    def cut_all(self, make_request):
        """CUTS callers of make_request(i) = (method, path, body); every other ten with the store's write lock held
        while the caller goes."""
        for i in range(CUTS):
            method, path, body = make_request(i)
            if (i // 10) % 2:
                with write_lock(self.db):
                    self.cut(method, path, body, i)
            else:
                self.cut(method, path, body, i)

    def thread(self):
        tid = send(self.hub, "이름과 탭을 바꿀 갈래")["thread"]["id"]
        wait_settled(self.hub, tid)
        return tid

    # ---- rename ----

    def test_a_cut_rename_never_pins_the_old_title(self):
        tid = self.thread()
        (old,), = snapshot(self.db, [f"SELECT title FROM threads WHERE id='{tid}'"])[0]
        names = {f"새 이름 {i}" for i in range(CUTS)}
        self.cut_all(lambda i: ("PUT", f"/api/threads/{tid}/title", {"title": f"새 이름 {i}"}))
        # Every moment of the store: renamed and pinned, or as it was.
        for _ in range(20):
            (title, pinned), = snapshot(self.db, [f"SELECT title, title_pinned FROM threads WHERE id='{tid}'"])[0]
            self.assertTrue((pinned and title in names) or (not pinned and title == old), (title, pinned))
        status, answer = call_json(self.hub, "PUT", f"/api/threads/{tid}/title", {"title": "마지막 이름"})
        self.assertEqual((status, answer["thread"]["title"]), (200, "마지막 이름"))

    # ---- tabs ----

    def test_cut_tab_changes_keep_channels_moves_and_tabs_together(self):
        tid = self.thread()
        self.assertEqual(call_json(self.hub, "PUT", "/api/tabs", {"tabs": ["개발", "마케팅"]})[0], 200)
        _, marked = call_json(self.hub, "PUT", f"/api/threads/{tid}/marks", {"channel": "개발"})
        self.assertEqual(marked["thread"]["marks"]["channel"], "개발")
        # Back and forth between two names of the thread's tab.
        names = ["개발", "개발실"]

        def change(i):
            new, old = names[(i + 1) % 2], names[i % 2]
            return "PUT", "/api/tabs", {"tabs": [new, "마케팅"], "rename": {old: new}}

        self.cut_all(change)

        def whole():
            (tabs,), (channels,), (channel,) = snapshot(self.db, [
                "SELECT value FROM prefs WHERE key='tabs'", "SELECT value FROM prefs WHERE key='channels'",
                f"SELECT channel FROM threads WHERE id='{tid}'"])
            tab = [n for n in names if n in json.loads(tabs[0])]
            self.assertEqual(len(tab), 1, tabs)
            self.assertIn(tab[0], json.loads(channels[0]))
            self.assertEqual(channel[0], tab[0])
            return tab[0]

        # Whole at every moment; once the hub is done, the list served is the one stored.
        for _ in range(20):
            whole()
        wait_for(lambda: call_json(self.hub, "GET", "/api/prefs")[1]["channels"] ==
                 json.loads(snapshot(self.db, ["SELECT value FROM prefs WHERE key='channels'"])[0][0][0]),
                 what="the served channel list to be the stored one")
        now = whole()
        other = names[1] if now == names[0] else names[0]
        status, answer = call_json(self.hub, "PUT", "/api/tabs", {"tabs": [other, "마케팅"], "rename": {now: other}})
        self.assertEqual(status, 200)
        self.assertEqual(answer["tabs"], [other, "마케팅"])
        self.assertEqual(whole(), other)

    # ---- onboarding ----

    def samples_whole(self, expected):
        recorded, threads = snapshot(self.db, [
            "SELECT value FROM prefs WHERE key='sample_threads'",
            "SELECT id, message_count, (SELECT COUNT(*) FROM messages m WHERE m.thread_id=t.id) FROM threads t "
            "WHERE title LIKE '[예시]%'"])
        ids = json.loads(recorded[0][0]) if recorded else []
        self.assertEqual(sorted(ids), sorted(t[0] for t in threads))  # no sample thread outside the record
        self.assertIn(len(ids), (0, expected))
        for _, count, stored in threads:
            self.assertEqual(count, stored)
        return ids

    def test_cut_onboarding_makes_the_whole_set_of_samples_or_none_and_a_cut_removal_leaves_no_stray_name(self):
        _, catalog = call_json(self.hub, "GET", "/api/onboarding")
        persona = catalog["personas"][0]
        body = {"persona": persona["id"], "samples": True}
        self.cut_all(lambda i: ("POST", "/api/onboarding", body))
        for _ in range(20):
            self.samples_whole(persona["sample_count"])
        status, answer = call_json(self.hub, "POST", "/api/onboarding", body)
        self.assertEqual(status, 200)
        self.assertTrue(answer["done"])
        self.assertEqual(len(self.samples_whole(persona["sample_count"])), persona["sample_count"])

        self.cut_all(lambda i: ("DELETE", "/api/onboarding/samples", None))
        for _ in range(20):
            self.samples_whole(persona["sample_count"])
        status, answer = call_json(self.hub, "DELETE", "/api/onboarding/samples")
        self.assertEqual(status, 200)
        self.assertEqual(self.samples_whole(persona["sample_count"]), [])

    # ---- swipe up ----

    def test_a_cut_swipe_up_never_leaves_a_running_card_without_its_thread(self):
        cards = [{"source": "mail", "source_ref": f"r{i}", "title": f"할 일 {i}"} for i in range(CUTS)]
        status, answer = call_json(self.hub, "POST", "/api/cards", cards)
        self.assertEqual(status, 200)
        ids = answer["ids"]
        self.cut_all(lambda i: ("POST", f"/api/cards/{ids[i]}/swipe", {"dir": "up"}))

        deck = os.path.join(self.hub.data_dir, "cards.json")

        def linked():
            with open(deck, encoding="utf-8") as fh:
                stored = json.load(fh)
            stored = stored["cards"] if isinstance(stored, dict) else stored
            # A card whose swipe has not begun is pending; one that has begun is linked to its thread once done.
            half = [c["id"] for c in stored if c["status"] == "running" and not c.get("thread_id")]
            return half, sum(1 for c in stored if c.get("thread_id"))

        # The hub is done once the linked cards stop growing over a quiet stretch; at every look no card is half.
        quiet, last = 0, -1
        deadline = time.monotonic() + 60
        while quiet < 20:
            self.assertLess(time.monotonic(), deadline, "the swipes did not settle")
            half, count = linked()
            quiet = quiet + 1 if count == last and not half else 0
            last = count
            time.sleep(0.05)
        self.assertEqual(linked()[0], [])

    # ---- a stop, then a kill ----

    def test_a_stop_answered_while_the_store_is_slow_holds_after_a_kill(self):
        sent = send(self.hub, "fake:slow 천천히 길게 답해 줘")
        tid, agent = sent["thread"]["id"], sent["agent_message"]["id"]
        wait_for(lambda: call_json(self.hub, "GET", f"/api/threads/{tid}/messages")[1]["messages"][-1]["text"],
                 what="the answer to stream")
        answers = []
        with write_lock(self.db, linger_s=0.2):
            stopper = threading.Thread(
                target=lambda: answers.append(call_json(self.hub, "POST", f"/api/threads/{tid}/cancel")))
            stopper.start()
        stopper.join(timeout=30)
        self.assertEqual(answers[0][0], 200)
        self.assertTrue(answers[0][1]["cancelled"])
        self.hub.proc.send_signal(signal.SIGKILL)
        self.hub.proc.wait(timeout=30)

        again = Hub(fake_claude_env(), data_dir=self.hub.data_dir)
        try:
            messages = wait_settled(again, tid)
            users = [m["text"] for m in messages if m["author"] == "user"]
            self.assertFalse([t for t in users if t.startswith(RESUME_MARKER)], users)
            self.assertEqual(messages[-1]["id"], agent)
            self.assertEqual(messages[-1]["delivery"], "failed")
            self.assertTrue(messages[-1]["text"].endswith(STOP_NOTICE), messages[-1]["text"])
        finally:
            again.close()


if __name__ == "__main__":
    unittest.main()
