"""Sends that meet trouble, through the real binary with the stand-in `claude` program, on SQLite and on PostgreSQL:
a retry (the same client id) that comes while the first try waits for the store, which then refuses the message's
insert; and quick sends into a thread whose cut answer the start resumed, with the program taking a message written
while a turn runs into that turn, as the real program does. No answer says a message was received unless it is
stored, and every answer ends."""
import concurrent.futures
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

from client import EventStream, call, send, wait_settled
from hub import Hub, fake_claude_env, log_lines, wait_for
from test_postgres import PostgresCase, psql

SEND_FAILED = {"error": "보내지 못했어요. 다시 보내 주세요"}
WAITS_FOR_THE_FIRST = "같은 말을 보내는 중이라 그 끝을 기다린다"
NEWER_MESSAGE = "🛑 새 요청이 들어와서 앞선 답을 멈췄어요."


class SqliteRefusal:
    """A test connection holds the SQLite write lock; on release a trigger refuses every message insert."""

    def __init__(self, hub):
        self.path = os.path.join(hub.data_dir, "chat.db")
        self.conn = None

    def hold(self):
        self.conn = sqlite3.connect(self.path, isolation_level=None, timeout=10)
        self.conn.execute("BEGIN IMMEDIATE")

    def release_refusing(self):
        self.conn.execute("CREATE TRIGGER refuse_messages BEFORE INSERT ON messages "
                          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
        self.conn.execute("COMMIT")
        self.conn.close()

    def allow(self):
        with sqlite3.connect(self.path, timeout=10) as conn:
            conn.execute("DROP TRIGGER refuse_messages")


class PostgresRefusal:
    """A psql session holds a lock on the client-id ledger; on release a trigger refuses every message insert."""

    def __init__(self, url):
        self.url = url
        self.psql = None

    def _say(self, sql, mark):
        self.psql.stdin.write(sql + f"\n\\echo {mark}\n")
        self.psql.stdin.flush()
        while self.psql.stdout.readline().strip() != mark:
            if self.psql.poll() is not None:
                raise AssertionError(self.psql.stderr.read())

    def hold(self):
        self.psql = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.url], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._say("BEGIN; LOCK TABLE client_sends IN EXCLUSIVE MODE;", "locked")

    def release_refusing(self):
        self._say("CREATE FUNCTION refuse_message() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE EXCEPTION 'disk I/O error'; END $$; "
                  "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages FOR EACH ROW "
                  "EXECUTE FUNCTION refuse_message(); COMMIT;", "released")
        self.psql.stdin.close()
        self.psql.wait(30)

    def allow(self):
        psql(self.url, "DROP TRIGGER refuse_messages ON messages")


class Checks:
    def user_messages(self, hub, tid, text):
        status, _, raw = call(hub, "GET", f"/api/threads/{tid}/messages")
        self.assertEqual(status, 200, raw)
        return [m for m in json.loads(raw)["messages"] if m["author"] == "user" and m["text"] == text]

    def check_names_a_stored_message(self, hub, tid, text, status, answer):
        """A 200 names the one stored user message with the text; anything else is the send's failure."""
        if status != 200:
            self.assertEqual((status, answer), (500, SEND_FAILED))
            return
        named = answer["user_message"]["id"] if "user_message" in answer else answer["user_message_id"]
        self.assertEqual([m["id"] for m in self.user_messages(hub, tid, text)], [named], answer)

    def check_a_retry_while_the_store_refuses(self, hub, refusal):
        tid = send(hub, "시작")["thread"]["id"]
        wait_settled(hub, tid)
        path, text = f"/api/threads/{tid}/messages", "한 번만 저장할 말"
        body = {"text": text, "client_id": "c-refused"}
        refusal.hold()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(call, hub, "POST", path, body, None, 60)
            time.sleep(0.3)
            retry = pool.submit(call, hub, "POST", path, body, None, 60)
            # One of the two waits for the other, which waits for the store.
            wait_for(lambda: log_lines(hub.output(), WAITS_FOR_THE_FIRST), what="the retry to wait")
            refusal.release_refusing()
            answers = [f.result() for f in (first, retry)]
        for status, _, raw in answers:
            self.check_names_a_stored_message(hub, tid, text, status, json.loads(raw))
        self.assertIn(500, [a[0] for a in answers])
        # The store takes messages again: the next retry stores the message, once.
        refusal.allow()
        status, _, raw = call(hub, "POST", path, body)
        self.check_names_a_stored_message(hub, tid, text, status, json.loads(raw))
        self.assertEqual(status, 200, raw)
        self.assertEqual(len(self.user_messages(hub, tid, text)), 1)
        wait_settled(hub, tid)

    def check_quick_sends_after_a_resume(self, store_env, data_dir):
        """A run killed mid-answer; the next start resumes the cut answer, and four sends 0.1 s apart each cut the
        answer before it. The program takes a message written during a turn into that turn: every answer must
        still end, the last one with its own answer."""
        env = fake_claude_env(FAKE_CLAUDE_FOLD="1", FAKE_CLAUDE_MODE="fake:slow",
                              FAKE_CLAUDE_LOG=os.path.join(data_dir, "fake-claude.jsonl"), **store_env)
        first = Hub({**env, "FAKE_CLAUDE_SLOW_S": "60"}, data_dir=data_dir)
        try:
            stream = EventStream(first.base, timeout=60)
            sent = send(first, "보고서 써 줘")
            tid, agent = sent["thread"]["id"], sent["agent_message"]["id"]
            stream.until(lambda name, d: name == "message_delta" and d["message_id"] == agent)
            stream.close()
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(10)
        finally:
            first.stop()

        # The resumed answer runs slowly (until an interrupt, or 3 s); the last send's answer ends by itself.
        hub = Hub({**env, "FAKE_CLAUDE_SLOW_S": "3"}, data_dir=data_dir)
        try:
            stream = EventStream(hub.base, timeout=60)
            resumed = stream.until(lambda name, d: name == "message_delta" and d.get("thread_id") == tid)
            agents = [resumed[-1][1]["message_id"]]
            for n in range(4):
                time.sleep(0.1)
                agents.append(send(hub, f"빨리 {n}", tid)["agent_message"]["id"])
            for agent in agents:
                stream.until_ended(agent)
            stream.close()
            messages = wait_settled(hub, tid, timeout=60)
            by_id = {m["id"]: m for m in messages}
            self.assertEqual([by_id[a]["delivery"] for a in agents], ["failed"] * 4 + ["done"], messages)
            for a in agents[:4]:
                self.assertTrue(by_id[a]["text"].endswith(NEWER_MESSAGE), by_id[a])
            self.assertTrue(by_id[agents[-1]]["text"], messages)
            self.assertTrue(log_lines(hub.output(), "끊긴 갈래에 이어서를 보냈다"), hub.output()[-3000:])
        finally:
            self.assertEqual(hub.stop(), 0)


# The hub's debug lines for a caller's send: its first write began (the send is the hub's from then on), or its
# caller went before that and it was called off.
BEGUN = "보내기가 첫 쓰기를 시작했다 — 이제 허브가 끝낸다"
CALLED_OFF = "보낸 쪽이 첫 쓰기 전에 떠나 보내기를 그만두었다"
# With a token: a caller that has gone before the hub looks at its connection is still let in by it (a hub without
# one would find no owner at the caller's end and refuse the send before it is one).
CUT_TOKEN = "cut-sends-hub-token-0123456789"
SEND_FATES = {"TAVREL_LOG": "info,tavrel_server::app::send_request=debug", "TAVREL_TOKEN": CUT_TOKEN}
CUT_AUTH = {"Authorization": f"Bearer {CUT_TOKEN}"}


def write_send(hub, path, body):
    """Connects and writes one POST without reading its answer; gives the open socket."""
    data = json.dumps(body).encode("utf-8")
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{hub.port}\r\nContent-Type: application/json\r\n"
            f"Authorization: {CUT_AUTH['Authorization']}\r\nContent-Length: {len(data)}\r\n\r\n").encode("ascii")
    sock = socket.create_connection(("127.0.0.1", hub.port), timeout=10)
    sock.sendall(head + data)
    return sock


def client_ids_of(hub, message):
    """The client ids named by the hub's lines of the message, and how many such lines name none."""
    named, unnamed = set(), 0
    for line in log_lines(hub.output(), message):
        found = re.search(r'client_id="?([^"\s]+)', line)
        if found:
            named.add(found.group(1))
        else:
            unnamed += 1
    return named, unnamed


def held_by_hub(hub, ports):
    """The client ports among `ports` whose connection the hub still holds: its end of it is still open."""
    held = set()
    with open("/proc/net/tcp", encoding="ascii") as fh:
        for row in fh.read().splitlines()[1:]:
            fields = row.split()
            local, remote = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)
            if local == hub.port and remote in ports:
                held.add(remote)
    return held


class CutSends(unittest.TestCase):
    """Sends whose callers close their connection without reading the answer, every other batch while another
    connection holds chat.db's write lock. A send that began its first write before its caller went is the hub's:
    stored whole (its message and its answer, run to its end; a new thread of its own); one called off before that
    stores nothing. Some callers stay until the hub logs that their send began, then leave: those are stored. The
    others leave right after writing (every other one names a client id, by which the log says whether it began):
    without the lock each goes either way, and the store holds it exactly when it began; under the lock the batch's
    first send, which began, waits for the store with its caller gone while the others wait behind it, before their
    first write, and are called off as their callers leave."""

    def check_cut_sends(self, hub, new_threads, into_threads, existing=10):
        threads = []
        for n in range(existing):
            tid = send(hub, f"시작 {n}", headers=CUT_AUTH)["thread"]["id"]
            wait_settled(hub, tid, headers=CUT_AUTH)
            threads.append(tid)

        def listed():
            status, _, raw = call(hub, "GET", "/api/threads?limit=500", headers=CUT_AUTH)
            self.assertEqual(status, 200, raw)
            return json.loads(raw)["threads"]

        def settled():
            """Every send that began is stored with its answer, and no answer runs."""
            begun = len(log_lines(hub.output(), BEGUN))
            now = listed()
            return all(t["state"] != "running" for t in now) and sum(t["message_count"] for t in now) == 2 * begun

        holder = sqlite3.connect(os.path.join(hub.data_dir, "chat.db"), isolation_level=None, timeout=30)
        sends = [("/api/threads", None)] * new_threads + [(None, threads[n % existing]) for n in range(into_threads)]
        texts, kept, held_sends, named = {}, set(), set(), {}
        kept_begun = client_ids_of(hub, BEGUN)[1]
        batch = 20
        for start in range(0, len(sends), batch):
            held = (start // batch) % 2 == 1
            if held:
                # Nothing else may wait for the store under the lock: the earlier sends are stored and done.
                wait_for(settled, timeout=120, what="the earlier sends stored")
                holder.execute("BEGIN IMMEDIATE")
            ports = set()
            for n, (path, tid) in enumerate(sends[start:start + batch], start):
                texts[n] = f"끊겨도 남는 말 {n}"
                body = {"text": texts[n]}
                stays = n == start if held else n % 2 == 0
                if held:
                    held_sends.add(n)
                if not stays and n % 2:
                    named[n] = f"cut-{n}"
                    body["client_id"] = named[n]
                sock = write_send(hub, path or f"/api/threads/{tid}/messages", body)
                ports.add(sock.getsockname()[1])
                if stays:
                    kept.add(n)
                    kept_begun += 1
                    wait_for(lambda: client_ids_of(hub, BEGUN)[1] >= kept_begun, timeout=60, what=f"send {n} begun")
                sock.close()
            # Each send of the batch has been taken up or called off once the hub has let go of its connection.
            wait_for(lambda: not held_by_hub(hub, ports), timeout=60, what="the batch's connections closed")
            if held:
                holder.execute("COMMIT")
        holder.close()

        wait_for(settled, timeout=120, what="every send that began stored")
        stored = {}  # text of a user message -> [thread id]
        for thread in listed():
            status, _, raw = call(hub, "GET", f"/api/threads/{thread['id']}/messages", headers=CUT_AUTH)
            self.assertEqual(status, 200, raw)
            messages = json.loads(raw)["messages"]
            self.assertEqual([m for m in messages if m["delivery"] == "streaming"], [], messages)
            users = [m for m in messages if m["author"] == "user"]
            answers = [m for m in messages if m["author"] == "agent"]
            self.assertTrue(users, thread)
            self.assertEqual(len(users), len(answers), messages)
            self.assertEqual(thread["message_count"], len(messages), thread)
            if thread["id"] not in threads:
                self.assertEqual(len(users), 1, messages)
            for m in users:
                stored.setdefault(m["text"], []).append(thread["id"])
        begun_ids, _ = client_ids_of(hub, BEGUN)
        called_off_ids, _ = client_ids_of(hub, CALLED_OFF)
        self.assertFalse(begun_ids & called_off_ids, "a send both began and was called off")
        for n, text in texts.items():
            if n in kept:
                began = True
            elif n in held_sends:
                began = False
            else:
                began = named.get(n) in begun_ids if n in named else None  # unnamed: either way
            with self.subTest(send=n, held=n in held_sends, stayed=n in kept):
                got = stored.get(text, [])
                if n in named and n in held_sends:
                    self.assertFalse(named[n] in begun_ids, "began under the held lock, behind the batch's first")
                if began is None:
                    self.assertLessEqual(len(got), 1, got)
                else:
                    self.assertEqual(len(got), 1 if began else 0, got)
                if got and n < new_threads:
                    self.assertNotIn(got[0], threads)
        out = hub.output()
        self.assertFalse(log_lines(out, "panicked"), out[-3000:])

    def test_sends_cut_by_their_callers_are_stored_whole_or_not_at_all(self):
        hub = Hub({"TAVREL_ENGINE": "echo", **SEND_FATES})
        try:
            self.check_cut_sends(hub, 200, 200)
        finally:
            self.assertEqual(hub.stop(), 0)
            hub.close()

    def test_cut_sends_with_the_claude_program_run_their_turns_to_the_end(self):
        hub = Hub(fake_claude_env(**SEND_FATES))
        try:
            self.check_cut_sends(hub, 20, 20, existing=4)
        finally:
            self.assertEqual(hub.stop(), 0)
            hub.close()


class SqliteSends(unittest.TestCase, Checks):
    def test_a_retry_while_the_store_refuses_never_answers_without_a_stored_message(self):
        hub = Hub(fake_claude_env())
        try:
            self.check_a_retry_while_the_store_refuses(hub, SqliteRefusal(hub))
        finally:
            hub.close()

    def test_quick_sends_after_a_resume_all_end(self):
        with tempfile.TemporaryDirectory() as data:
            self.check_quick_sends_after_a_resume({}, data)


class PostgresSends(PostgresCase, Checks):
    def test_a_retry_while_the_store_refuses_never_answers_without_a_stored_message(self):
        self.check_a_retry_while_the_store_refuses(self.hub(), PostgresRefusal(self.db.url))

    def test_quick_sends_after_a_resume_all_end(self):
        with tempfile.TemporaryDirectory() as data:
            self.check_quick_sends_after_a_resume({"TAVREL_DB_URL": self.db.url}, data)


if __name__ == "__main__":
    unittest.main()
