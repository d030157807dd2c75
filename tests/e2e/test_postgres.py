"""The real hub keeping its data in PostgreSQL (TAVREL_DB_URL): sending and streaming, lists, search, restart
recovery, and a database server restarted in the middle of an answer. Needs the throwaway server of
scripts/with_postgres.sh; without it these tests fail, unless TAVREL_TEST_PG=skip."""
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import uuid

from client import EventStream, call, send, streamed_text, wait_settled
from hub import Hub, fake_claude_env, json_lines, log_lines, wait_for

SERVER = os.environ.get("TAVREL_TEST_PG_URL", "")
RESTART_NOTICE = "⚠️ 서버가 다시 시작돼서 답이 끊겼어요. 같은 말을 다시 보내 주세요."


def psql(url, sql):
    """Runs SQL with psql and gives its unaligned, tuples-only output."""
    done = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode())
    return done.stdout.decode().strip()


def with_database(url, name):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


class Database:
    """A fresh database (from template1, which holds pg_trgm) for one test."""

    def __init__(self):
        self.name = "tavrel_e2e_" + uuid.uuid4().hex[:12]
        psql(SERVER, f"CREATE DATABASE {self.name}")
        self.url = with_database(SERVER, self.name)

    def drop(self):
        psql(SERVER, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")


def pg_ctl(*args):
    """Runs pg_ctl on the throwaway server (as its owner when we are root)."""
    data = os.environ["TAVREL_TEST_PG_DATA"]
    # The server writes to its log file: pipes of ours would stay open in it and never reach their end.
    log = os.path.join(os.path.dirname(data), "server.log")
    ctl = [os.environ["TAVREL_TEST_PG_CTL"], "-D", data, "-l", log, "-w", *args]
    if os.getuid() == 0:
        ctl = ["runuser", "-u", "postgres", "--"] + ctl
    subprocess.run(ctl, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def restart_server():
    """Restarts the PostgreSQL server (a fast shutdown: every session is cut)."""
    pg_ctl("-m", "fast", "restart")


class PostgresCase(unittest.TestCase):
    """Each test on a fresh database of the throwaway server; `hub()` starts a hub on it with the fake `claude`."""
    hub_settings = {}

    def setUp(self):
        if not SERVER:
            if os.environ.get("TAVREL_TEST_PG") == "skip":
                self.skipTest("TAVREL_TEST_PG_URL is not set")
            self.fail("TAVREL_TEST_PG_URL is not set (run under scripts/with_postgres.sh, or TAVREL_TEST_PG=skip)")
        self.db = Database()
        self.addCleanup(self.db.drop)

    def hub(self, **extra):
        env = fake_claude_env(TAVREL_DB_URL=self.db.url, **{**self.hub_settings, **extra})
        hub = Hub(env)
        self.addCleanup(hub.close)
        return hub


class OnPostgres(PostgresCase):
    def test_send_stream_list_and_search(self):
        hub = self.hub()
        out = hub.output()
        self.assertEqual(len(log_lines(out, "마이그레이션 적용")), 6, out)
        stream = EventStream(hub.base)
        self.addCleanup(stream.close)
        sent = send(hub, "자바스크립트 질문 하나")
        thread_id, agent_id = sent["thread"]["id"], sent["agent_message"]["id"]
        events = stream.until_ended(agent_id)
        self.assertTrue(events[-1][1]["ok"])
        messages = wait_settled(hub, thread_id)
        self.assertEqual([m["author"] for m in messages], ["user", "agent"])
        self.assertEqual(messages[1]["text"], streamed_text(events, agent_id))
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM message_chunks"), "0")

        status, _, raw = call(hub, "GET", "/api/threads")
        self.assertEqual(status, 200)
        self.assertEqual([t["id"] for t in json.loads(raw)["threads"]], [thread_id])
        self.assertEqual(json.loads(raw)["threads"][0]["message_count"], 2)

        for query in ("자바스크립트", "립트"):
            status, _, raw = call(hub, "GET", "/api/search?q=" + urllib.parse.quote(query))
            self.assertEqual(status, 200, raw)
            hits = json.loads(raw)["hits"]
            self.assertIn(sent["user_message"]["id"], [h["message_id"] for h in hits], query)
            self.assertTrue(all(h["thread_id"] == thread_id for h in hits), hits)

    def test_a_search_whose_caller_goes_away_is_cancelled_in_the_database(self):
        hub = self.hub()
        # Another session holds the messages table, so that a search waits in the database until it is let go.
        locker = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.db.url], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(locker.kill)
        locker.stdin.write(b"BEGIN; LOCK TABLE messages IN ACCESS EXCLUSIVE MODE;\n")
        locker.stdin.flush()
        wait_for(lambda: psql(self.db.url, "SELECT count(*) FROM pg_locks WHERE granted AND "
                                           "relation = 'messages'::regclass AND mode = 'AccessExclusiveLock'") == "1")
        waiting = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock'")
        caller = socket.create_connection(("127.0.0.1", hub.port), timeout=10)
        caller.sendall(f"GET /api/search?q={urllib.parse.quote('찾을 말')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        wait_for(lambda: psql(self.db.url, waiting) == "1", what="the search waiting in the database")
        caller.close()
        # The statement is cancelled there at once, though the lock is still held (well before the search's 10 s
        # time limit would end it).
        wait_for(lambda: psql(self.db.url, waiting) == "0", timeout=5, what="the search cancelled in the database")
        locker.stdin.write(b"ROLLBACK;\n\\q\n")
        locker.stdin.flush()
        locker.wait(timeout=30)
        locker.stdin.close()
        status, _, raw = call(hub, "GET", "/api/search?q=" + urllib.parse.quote("찾을 말"))
        self.assertEqual((status, json.loads(raw)), (200, {"hits": []}))

    def test_side_runs_and_the_engine_see_neither_the_database_nor_the_schedules(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "fake-claude.jsonl")
            schedules = os.path.join(folder, "schedules.json")
            with open(schedules, "w", encoding="utf-8") as fh:
                fh.write("[]")
            hub = self.hub(TAVREL_TITLE_MODEL="haiku", TAVREL_SCHEDULES=schedules, FAKE_CLAUDE_LOG=log,
                           TAVREL_TOKEN="side-run-token")
            sent = send(hub, "제목을 붙일 첫 말", headers={"Authorization": "Bearer side-run-token"})
            wait_settled(hub, sent["thread"]["id"], headers={"Authorization": "Bearer side-run-token"})

            def starts():
                return [record for record in json_lines(log) if record.get("event") == "start"]

            deadline = time.monotonic() + 30
            while not any("-p" in s["argv"] for s in starts()) and time.monotonic() < deadline:
                time.sleep(0.05)
            title_runs = [s for s in starts() if "-p" in s["argv"]]
            self.assertTrue(title_runs, starts())
            for start in starts():
                env = start["env"]
                for name in ("TAVREL_SCHEDULES", "TAVREL_DB_URL", "TAVREL_DB_OWNER"):
                    self.assertNotIn(name, env, start["argv"][:2])
                self.assertNotIn(self.db.url, "\n".join(env.values()))
            # The hub token goes with them (docs/settings.md says which children see it and why).
            self.assertTrue(all(s["env"].get("TAVREL_TOKEN") == "side-run-token" for s in starts()))
            # Stopped before the folder goes: a side run (the suggestions after the title) may still be writing
            # its log line into it.
            self.assertEqual(hub.stop(), 0)

    def test_an_answer_left_streaming_is_closed_at_the_next_start(self):
        first = self.hub()
        self.assertEqual(first.stop(), 0)
        thread, user, agent = "0190a000-0000-7000-8000-0000000000aa", "0190a000-0000-7000-8000-0000000000b1", \
            "0190a000-0000-7000-8000-0000000000b2"
        now = int(time.time() * 1000)
        psql(self.db.url, f"""
            INSERT INTO threads (id, title, state, preview, updated_at_ms, message_count)
              VALUES ('{thread}', '끊긴 갈래', 'running', '보고서 써 줘', {now}, 2);
            INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms)
              VALUES ('{user}', '{thread}', 'user', '보고서 써 줘', 'done', {now}),
                     ('{agent}', '{thread}', 'agent', '첫 단락', 'streaming', {now + 1});
            INSERT INTO message_chunks (message_id, text) VALUES ('{agent}', '을 쓰는'), ('{agent}', ' 중');""")
        second = self.hub(TAVREL_AUTO_RESUME="0")
        status, _, raw = call(second, "GET", f"/api/threads/{thread}/messages")
        self.assertEqual(status, 200, raw)
        closed = json.loads(raw)["messages"][1]
        self.assertEqual((closed["text"], closed["delivery"]), ("첫 단락을 쓰는 중\n\n" + RESTART_NOTICE, "failed"))
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM message_chunks"), "0")

    def test_a_database_restart_during_an_answer_loses_nothing(self):
        hub = self.hub(FAKE_CLAUDE_CLOCK_PIECES="300", FAKE_CLAUDE_CLOCK_MS="10")
        stream = EventStream(hub.base, timeout=60)
        self.addCleanup(stream.close)
        sent = send(hub, "fake:clock 시간을 불러 줘")
        agent_id = sent["agent_message"]["id"]
        # Restart once the answer is under way.
        events = stream.until(lambda name, data: name == "message_delta" and data.get("message_id") == agent_id)
        restart_server()
        events += stream.until_ended(agent_id)
        streamed = streamed_text(events, agent_id)
        self.assertEqual(len(streamed.split()), 300)
        messages = wait_settled(hub, sent["thread"]["id"], timeout=60)
        self.assertEqual(messages[1]["text"], streamed)
        self.assertEqual(messages[1]["delivery"], "done")
        stamps = [int(s) for s in messages[1]["text"].split()]
        self.assertEqual(stamps, sorted(stamps))

    def test_two_hubs_share_thread_chips(self):
        # Each hub remembers the chip state it last wrote; a change undone by the other hub must still be stored.
        first, second = self.hub(), self.hub()
        status, _, raw = call(first, "POST", "/api/threads", {"text": "칩 갈래"})
        self.assertEqual(status, 200, raw)
        tid = json.loads(raw)["thread"]["id"]

        def patch(hub, change):
            status, _, raw = call(hub, "PATCH", f"/api/threads/{tid}/chips", change)
            self.assertEqual(status, 200, raw)
            return json.loads(raw)["chips"]

        def stored():
            status, _, raw = call(second, "GET", "/api/prefs")
            self.assertEqual(status, 200, raw)
            return json.loads(raw)["thread_chips"].get(tid, {})

        self.assertEqual(patch(first, {"goal": True})["goal"], True)
        self.assertEqual(patch(second, {"goal": None}), {})
        self.assertEqual(patch(first, {"goal": True})["goal"], True)
        self.assertEqual(stored().get("goal"), True)
        # And the other way round: a value the second hub set back is no change for it only if it is stored.
        self.assertEqual(patch(second, {"goal": None}), {})
        self.assertEqual(patch(first, {"goal": True})["goal"], True)
        self.assertEqual(patch(second, {"goal": None}), {})
        self.assertNotIn("goal", stored())


if __name__ == "__main__":
    unittest.main()
