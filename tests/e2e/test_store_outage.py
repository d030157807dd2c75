"""A store that fails and comes back: PostgreSQL stopped and started again while answers of the fake `claude` run,
and SQLite on a small tmpfs filled while they stream. Every answer ends in the store exactly as it streamed, with
its outcome, once the store is back; nothing is cut or resumed by mistake. Also the starts the hub refuses: a
database without pg_trgm that the hub may not install it in, and a chat.db it may not write.

Most cases shorten the hub's store retries (TAVREL_STORE_RETRY_MS) so that an outage of a few seconds outlasts them,
as the twenty seconds of a real one outlast the default schedule; one case keeps the default schedule and its real
connection time-outs through a twenty-second outage."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import uuid

from client import EventStream, before_notice, call, send, streamed_text, wait_settled
from hub import BINARY, Hub, fake_claude_env, free_port, hub_env, lost_port, run_on_free_port, wait_for
from test_postgres import SERVER, PostgresCase, pg_ctl, psql, with_database
from test_attachments import file_part, upload

# Tries after 50, 100 and 200 ms: all over within 0.35 s, far shorter than the outages below.
SHORT_RETRIES = "50,100,200"
OUTAGE_S = 3.0
# The default schedule: a close refused at first is tried after 0.5, 1, 2 and 4 s, then every 4 s.
DEFAULT_RETRIES_S = 0.5 + 1 + 2 + 4
LONG_OUTAGE_S = 20.0
DEFERRED_CLOSE = "답을 닫지 못해 저장소가 받을 때까지 미룬다"
STOP_NOTICE = "🛑 사용자가 중단했습니다."
RESTART_NOTICE = "⚠️ 서버가 다시 시작돼서 답이 끊겼어요. 같은 말을 다시 보내 주세요."
RESUME_MARK = "[자동 이어서]"


def first_piece(stream, message_id):
    return stream.until(lambda name, data: name == "message_delta" and data.get("message_id") == message_id)


def ended(events, message_id):
    return [d for name, d, _ in events if name == "message_ended" and d["message_id"] == message_id]


def thread_of(hub, thread_id):
    status, _, raw = call(hub, "GET", "/api/threads")
    assert status == 200, raw
    return next(t for t in json.loads(raw)["threads"] if t["id"] == thread_id)


def user_texts(hub, thread_id):
    status, _, raw = call(hub, "GET", f"/api/threads/{thread_id}/messages")
    assert status == 200, raw
    return [m["text"] for m in json.loads(raw)["messages"] if m["author"] == "user"]


class Answers:
    """Answers of the fake `claude` followed on one event stream: what each streamed, up to its end."""

    def __init__(self, hub):
        self.stream = EventStream(hub.base, timeout=60)
        self.events = []

    def start(self, hub, text, thread_id=None):
        sent = send(hub, text, thread_id)
        self.events += first_piece(self.stream, sent["agent_message"]["id"])
        return sent["thread"]["id"], sent["agent_message"]["id"]

    def until_ended(self, message_id):
        if not ended(self.events, message_id):
            self.events += self.stream.until_ended(message_id)
        return ended(self.events, message_id)[0]

    def text(self, message_id):
        return streamed_text(self.events, message_id)

    def close(self):
        self.stream.close()


def stored_answer(url, message_id):
    """The stored answer as (delivery, ending, md5 of its text, its thread's state)."""
    row = psql(url, "SELECT m.delivery || '|' || COALESCE(m.ending, '') || '|' || md5(m.text) || '|' || t.state "
                    f"FROM messages m JOIN threads t ON t.id = m.thread_id WHERE m.id = '{message_id}'")
    return tuple(row.split("|"))


def md5_of(text):
    return hashlib.md5(text.encode()).hexdigest()


def kill_mid_answer(hub, text):
    """Starts an answer (a slow one of the fake `claude`) and kills the hub once it streams: a crash cuts it. Gives
    the thread's and the answer's ids."""
    answers = Answers(hub)
    try:
        ids = answers.start(hub, text)
    finally:
        answers.close()
    hub.proc.kill()
    hub.proc.wait()
    return ids


def resumes(hub, thread_id):
    return [t for t in user_texts(hub, thread_id) if t.startswith(RESUME_MARK)]


class Outages(PostgresCase):
    def outage(self, mode="fast"):
        """Stops the server (`immediate`: as a crash or a power cut stops it); the returned function starts it again
        (also run at the test's end)."""
        pg_ctl("-m", mode, "stop")
        started = []

        def start():
            if not started:
                pg_ctl("start")
                started.append(True)
        self.addCleanup(start)
        return start


class PostgresOutage(Outages):
    hub_settings = {"TAVREL_STORE_RETRY_MS": SHORT_RETRIES}

    def test_answers_that_end_or_are_stopped_during_an_outage_are_stored_whole_and_never_resumed(self):
        hub = self.hub(FAKE_CLAUDE_SLOW_S="2")
        answers = Answers(hub)
        self.addCleanup(answers.close)
        ending_thread, ending = answers.start(hub, "fake:slow 끝까지 가는 답")
        stopped_thread, stopped = answers.start(hub, "fake:slow 멈출 답")

        start_again = self.outage()
        down_at = time.monotonic()
        # A stop while the store is away answers as usual; live clients see the end at once.
        status, _, raw = call(hub, "POST", f"/api/threads/{stopped_thread}/cancel")
        self.assertEqual((status, json.loads(raw)["cancelled"]), (200, True), raw)
        self.assertFalse(answers.until_ended(stopped)["ok"])
        # The other answer ends by itself during the outage.
        self.assertTrue(answers.until_ended(ending)["ok"])
        self.assertLess(time.monotonic() - down_at, OUTAGE_S, "the answer should end while the store is away")
        time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - down_at)))
        start_again()

        for thread_id, message_id, delivery, state, preview in (
                (ending_thread, ending, "done", "idle", None),
                (stopped_thread, stopped, "failed", "failed", STOP_NOTICE)):
            messages = wait_settled(hub, thread_id, timeout=30)
            self.assertEqual(messages[-1]["id"], message_id)
            self.assertEqual(messages[-1]["text"], answers.text(message_id))
            self.assertEqual(messages[-1]["delivery"], delivery)
            thread = thread_of(hub, thread_id)
            self.assertEqual(thread["state"], state)
            if preview:
                self.assertEqual(thread["preview"], preview)
        self.assertTrue(answers.text(stopped).endswith("\n\n" + STOP_NOTICE))
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM messages WHERE delivery='streaming'"), "0")
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM message_chunks"), "0")
        self.assertEqual(psql(self.db.url, f"SELECT ending FROM messages WHERE id='{stopped}'"), "stopped")

        # A restart resumes neither: one ended, the user stopped the other.
        self.assertEqual(hub.stop(), 0)
        again = self.hub()
        for thread_id in (ending_thread, stopped_thread):
            self.assertFalse([t for t in user_texts(again, thread_id) if t.startswith(RESUME_MARK)])
        self.assertNotIn("끊긴 갈래에 이어서를 보냈다", again.output())

    def test_a_send_during_an_outage_cuts_nothing(self):
        hub = self.hub(FAKE_CLAUDE_SLOW_S="3")
        answers = Answers(hub)
        self.addCleanup(answers.close)
        thread_id, running = answers.start(hub, "fake:slow 달리는 답")
        start_again = self.outage()
        send(hub, "새 말", thread_id, status=500)
        start_again()
        self.assertTrue(answers.until_ended(running)["ok"])
        messages = wait_settled(hub, thread_id, timeout=30)
        self.assertEqual([m["author"] for m in messages], ["user", "agent"])
        self.assertEqual(messages[-1]["text"], answers.text(running))
        self.assertNotIn("새 요청이 들어와서", messages[-1]["text"])

    def test_an_answer_cut_by_a_kill_is_resumed_once(self):
        thread_id, _ = kill_mid_answer(self.hub(FAKE_CLAUDE_SLOW_S="30"), "fake:slow 긴 작업")

        # The start closes the cut answer and sends the resume before it serves.
        second = self.hub()
        messages = wait_settled(second, thread_id, timeout=30)
        self.assertEqual(len(messages), 4, messages)
        self.assertEqual(messages[1]["delivery"], "failed")
        self.assertIsNotNone(before_notice(messages[1]["text"], RESTART_NOTICE), messages[1]["text"])
        resumes = [t for t in user_texts(second, thread_id) if t.startswith(RESUME_MARK)]
        self.assertEqual(len(resumes), 1, messages)
        self.assertEqual(messages[-1]["delivery"], "done")

        # The resumed answer ended: the next start resumes nothing more.
        self.assertEqual(second.stop(), 0)
        third = self.hub()
        self.assertEqual(len([t for t in user_texts(third, thread_id) if t.startswith(RESUME_MARK)]), 1)

    def test_a_database_without_trigrams_that_the_hub_may_not_install_them_in_stops_the_start_at_once(self):
        role = "tavrel_e2e_" + uuid.uuid4().hex[:10]
        name = "tavrel_e2e_" + uuid.uuid4().hex[:12]
        psql(SERVER, f"CREATE ROLE {role} LOGIN")
        self.addCleanup(psql, SERVER, f"DROP ROLE IF EXISTS {role}")
        psql(SERVER, f"CREATE DATABASE {name} TEMPLATE template0")
        self.addCleanup(psql, SERVER, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        url = with_database(SERVER, name).replace("postgres@", f"{role}@", 1)

        def start(db_url):
            """The start's stderr, its exit status, and the time from the start to its `Error:` line (tried again
            on another port when another process took the free one first)."""
            for attempt in range(5):
                with tempfile.TemporaryDirectory() as data:
                    port = free_port()
                    began = time.monotonic()
                    proc = subprocess.Popen([BINARY], env=hub_env(data, port, {"TAVREL_DB_URL": db_url}),
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        first = proc.stderr.readline()
                        took = time.monotonic() - began
                        out, rest = proc.communicate(timeout=30)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                err = (first + rest).decode()
                if attempt == 4 or not lost_port(err, port):
                    return err, out.decode(), proc.returncode, took
        # What a start costs up to the store (the binary, its engine and accounts), from one the store stops at once.
        err, _, code, baseline = start("no-such-setting")
        self.assertEqual(code, 1, err)
        self.assertTrue(err.startswith("Error: "), err)
        err, out, code, took = start(url)
        self.assertEqual(code, 1, err)
        self.assertTrue(err.startswith("Error: "), err)
        self.assertIn(name, err)
        self.assertIn("CREATE EXTENSION pg_trgm", err)
        # Within a second of that, with no retry (the first would wait a second, all of them about two minutes):
        # a connection, two statements and the refused CREATE EXTENSION.
        self.assertLess(took, baseline + 1.0, f"the Error: line came {took:.2f} s after the start "
                                              f"(a start the store stops at once: {baseline:.2f} s)")
        self.assertNotIn("\n", err.strip())
        self.assertNotIn("다시 본다", out)


class PostgresLongOutage(Outages):
    """The default store retries and connection time-outs, through an outage longer than all the retries."""

    def test_an_answer_that_ends_during_a_twenty_second_outage_is_stored_whole_once_the_server_is_back(self):
        hub = self.hub(FAKE_CLAUDE_SLOW_S="4")
        answers = Answers(hub)
        self.addCleanup(answers.close)
        thread_id, message_id = answers.start(hub, "fake:slow 끝까지 가는 답")
        start_again = self.outage()
        down_at = time.monotonic()
        self.assertTrue(answers.until_ended(message_id)["ok"])
        self.assertLess(time.monotonic() - down_at, LONG_OUTAGE_S - DEFAULT_RETRIES_S - 2,
                        "the answer should end early enough for every retry of its close to fail in the outage")
        # Every retry of the close fails while the server is away; the close then waits in the hub.
        deadline = time.monotonic() + DEFAULT_RETRIES_S + 5
        while DEFERRED_CLOSE not in hub.output() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn(DEFERRED_CLOSE, hub.output())
        time.sleep(max(0.0, LONG_OUTAGE_S - (time.monotonic() - down_at)))
        start_again()

        # Written at its next try once the server answers (every 4 s after the last retry).
        expected = ("done", "done", md5_of(answers.text(message_id)), "idle")
        deadline = time.monotonic() + 30
        while stored_answer(self.db.url, message_id) != expected and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(stored_answer(self.db.url, message_id), expected)
        messages = wait_settled(hub, thread_id, timeout=30)
        self.assertEqual([m["id"] for m in messages][-1], message_id)
        self.assertEqual(messages[-1]["text"], answers.text(message_id))
        self.assertEqual(thread_of(hub, thread_id)["state"], "idle")
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM messages WHERE delivery='streaming'"), "0")
        self.assertEqual(psql(self.db.url, "SELECT count(*) FROM message_chunks"), "0")

        # The answer ended: a restart resumes nothing.
        self.assertEqual(hub.stop(), 0)
        again = self.hub()
        self.assertFalse([t for t in user_texts(again, thread_id) if t.startswith(RESUME_MARK)])


class PostgresCrash(Outages):
    """The server stopped as a crash stops it, which may lose the last commits it acknowledged without waiting for
    durability (the answer's pieces): every answer that ended is still stored exactly as it streamed."""

    def test_answers_that_end_after_crashes_of_the_server_are_stored_whole(self):
        # The throwaway server commits nothing durably by default; the hub's database does as a server set up for
        # use does (synchronous_commit on), and what came before is put on disk.
        psql(SERVER, f"ALTER DATABASE {self.db.name} SET synchronous_commit = on")
        psql(SERVER, "CHECKPOINT")
        hub = self.hub(FAKE_CLAUDE_CLOCK_PIECES="150", FAKE_CLAUDE_CLOCK_MS="10",
                       TAVREL_STORE_RETRY_MS=SHORT_RETRIES)
        answers = Answers(hub)
        self.addCleanup(answers.close)
        for round_ in range(4):
            with self.subTest(round=round_):
                thread_id, message_id = answers.start(hub, "fake:clock 시간을 불러 줘")
                # The crash comes while pieces are being committed without waiting for durability.
                start_again = self.outage("immediate")
                start_again()
                self.assertTrue(answers.until_ended(message_id)["ok"])
                streamed = answers.text(message_id)
                self.assertEqual(len(streamed.split()), 150)
                expected = ("done", "done", md5_of(streamed), "idle")
                wait_for(lambda: stored_answer(self.db.url, message_id) == expected, timeout=30,
                         what="the answer stored whole and done")
                self.assertEqual(wait_settled(hub, thread_id, timeout=30)[-1]["text"], streamed)


class PostgresStopAfterOutage(Outages):
    """An answer ends while the server is away; the hub is stopped (SIGINT or SIGKILL) while it is still away or
    0, 1 and 5 s after it is back. After the restart the answer is stored whole and done and resumed by no one, or,
    where the close could not reach the store before the hub went, closed by the start's recovery and resumed once."""

    hub_settings = {"TAVREL_STORE_RETRY_MS": "50,100,20000"}

    def run_case(self, sig, after_s):
        # Before a SIGINT the close's writer is held (TAVREL_TEST_HOLD_CLOSES): only the stop can write the close.
        # Before a SIGKILL the writer tries and looks at the server as usual, and may or may not be first.
        held = {"TAVREL_TEST_HOLD_CLOSES": "1"} if sig == signal.SIGINT else {}
        hub = self.hub(FAKE_CLAUDE_SLOW_S="1.5", **held)
        answers = Answers(hub)
        self.addCleanup(answers.close)
        thread_id, message_id = answers.start(hub, "fake:slow 끝까지 가는 답")
        start_again = self.outage()
        self.assertTrue(answers.until_ended(message_id)["ok"])
        streamed = answers.text(message_id)
        wait_for(lambda: DEFERRED_CLOSE in hub.output(), timeout=20, what="the close to wait for the server")
        # No event stream stays open: the stop is not held up by one.
        answers.close()
        if after_s is not None:
            start_again()
            time.sleep(after_s)
        hub.stop(sig)
        start_again()

        again = self.hub()
        messages = wait_settled(again, thread_id, timeout=30)
        answer = next(m for m in messages if m["id"] == message_id)
        stored = stored_answer(self.db.url, message_id)
        if stored[0] == "done":
            # The close reached the store: the answer as it streamed, and nothing resumed.
            self.assertEqual(stored, ("done", "done", md5_of(streamed), "idle"))
            self.assertEqual(answer["text"], streamed)
            self.assertEqual(resumes(again, thread_id), [])
            self.assertNotIn("끊긴 갈래에 이어서를 보냈다", again.output())
        else:
            # The hub went before the store took the close: the start closed it as a crash leaves it (with the
            # pieces the store had) and resumed it once.
            self.assertEqual(answer["delivery"], "failed")
            kept = before_notice(answer["text"], RESTART_NOTICE)
            self.assertIsNotNone(kept, answer["text"])
            self.assertTrue(streamed.startswith(kept), answer["text"])
            self.assertEqual(len(resumes(again, thread_id)), 1, messages)
        return stored[0]


# (signal, seconds after the server is back or None: while it is away, the endings the stored answer may have).
# A SIGINT tries the waiting close at once, so once the server is back the answer is stored as it ended, whatever
# the moment (and its writer is held, so that the stop's write is the one tested); a SIGKILL leaves it to the
# writer, which may or may not have reached the store yet.
STOP_CASES = (
    (signal.SIGINT, None, {"failed"}), (signal.SIGINT, 0, {"done"}), (signal.SIGINT, 1, {"done"}),
    (signal.SIGINT, 5, {"done"}),
    (signal.SIGKILL, None, {"failed"}), (signal.SIGKILL, 0, {"done", "failed"}),
    (signal.SIGKILL, 1, {"done", "failed"}), (signal.SIGKILL, 5, {"done", "failed"}),
)


def _stop_case(sig, after_s, endings):
    def test(self):
        self.assertIn(self.run_case(sig, after_s), endings)
    return test


for _sig, _after_s, _endings in STOP_CASES:
    _moment = "while_the_server_is_away" if _after_s is None else f"{_after_s}_s_after_the_server_is_back"
    setattr(PostgresStopAfterOutage, f"test_{_sig.name.lower()}_{_moment}", _stop_case(_sig, _after_s, _endings))


class PostgresResumeBookkeeping(PostgresCase):
    def test_only_what_the_last_run_cut_is_resumed(self):
        """A crash cuts thread 1; the next start does not resume (TAVREL_AUTO_RESUME=0); a crash cuts thread 2; the
        start after that resumes thread 2 only."""
        thread_1, _ = kill_mid_answer(self.hub(FAKE_CLAUDE_SLOW_S="30"), "fake:slow 첫 갈래의 긴 작업")

        second = self.hub(FAKE_CLAUDE_SLOW_S="30", TAVREL_AUTO_RESUME="0")
        self.assertEqual(wait_settled(second, thread_1)[-1]["delivery"], "failed")
        thread_2, _ = kill_mid_answer(second, "fake:slow 둘째 갈래의 긴 작업")

        third = self.hub()
        wait_settled(third, thread_2, timeout=30)
        self.assertEqual(len(resumes(third, thread_2)), 1)
        self.assertEqual(resumes(third, thread_1), [])


class SqliteFullDisk(unittest.TestCase):
    """chat.db on a 20 MiB tmpfs that a test file fills while answers stream."""

    def setUp(self):
        # CI runs as root, where the test must run: only a developer's run as another user may skip it.
        if os.geteuid() != 0:
            if os.environ.get("CI") == "true":
                self.fail(f"the full-disk test mounts a tmpfs and needs root; CI runs it as uid {os.geteuid()}")
            self.skipTest("mounting a tmpfs needs root")
        self.mount = tempfile.mkdtemp()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", self.mount], capture_output=True)
        if done.returncode != 0:
            os.rmdir(self.mount)
            self.fail("running as root, a 20 MiB tmpfs could not be mounted: " + done.stderr.decode().strip())
        self.addCleanup(os.rmdir, self.mount)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])
        self.data = os.path.join(self.mount, "data")
        # The hub's log stays off the small disk.
        self.logs = tempfile.TemporaryDirectory()
        self.addCleanup(self.logs.cleanup)

    def hub(self, **extra):
        env = fake_claude_env(TAVREL_DATA_DIR=self.data, TAVREL_STORE_RETRY_MS=SHORT_RETRIES, **extra)
        hub = Hub(env, data_dir=self.logs.name)
        self.addCleanup(hub.close)
        return hub

    def fill(self):
        """Fills the disk; the returned function frees it."""
        filler = os.path.join(self.mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (1 << 20, 1 << 12, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError:
                    pass
        finally:
            os.close(fd)
        return lambda: os.remove(filler)

    def test_answers_stopped_ended_and_sent_into_while_the_disk_is_full_are_stored_whole_once_it_has_room(self):
        hub = self.hub(FAKE_CLAUDE_SLOW_S="2")
        answers = Answers(hub)
        self.addCleanup(answers.close)
        stopped_thread, stopped = answers.start(hub, "fake:slow 멈출 답")
        ending_thread, ending = answers.start(hub, "fake:slow 끝까지 가는 답")
        free = self.fill()
        full_at = time.monotonic()

        # A stop answers as usual and live clients see the end.
        status, _, raw = call(hub, "POST", f"/api/threads/{stopped_thread}/cancel")
        self.assertEqual((status, json.loads(raw)["cancelled"]), (200, True), raw)
        self.assertFalse(answers.until_ended(stopped)["ok"])
        # A send into a running thread fails and cuts nothing; an upload leaves no file behind.
        send(hub, "새 말", ending_thread, status=500)
        status, _, raw = upload(hub, ending_thread, [file_part("메모.txt", b"x" * 300_000, "text/plain")])
        self.assertNotEqual(status, 200, raw)
        self.assertTrue(answers.until_ended(ending)["ok"])
        self.assertNotIn("새 요청이 들어와서", answers.text(ending))
        # While the close waits, reads show the answers as they ended.
        status, _, raw = call(hub, "GET", f"/api/threads/{ending_thread}/messages")
        self.assertEqual(status, 200, raw)
        shown = json.loads(raw)["messages"][-1]
        self.assertEqual((shown["text"], shown["delivery"]), (answers.text(ending), "done"))
        self.assertEqual(thread_of(hub, ending_thread)["state"], "idle")
        time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - full_at)))
        free()

        for thread_id, message_id, delivery, state in ((stopped_thread, stopped, "failed", "failed"),
                                                       (ending_thread, ending, "done", "idle")):
            deadline = time.monotonic() + 30
            while True:
                stored = sqlite3.connect(f"file:{self.data}/chat.db?mode=ro", uri=True).execute(
                    "SELECT m.text, m.delivery, t.state FROM messages m JOIN threads t ON t.id = m.thread_id "
                    "WHERE m.id = ?", (message_id,)).fetchone()
                if stored == (answers.text(message_id), delivery, state) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(stored, (answers.text(message_id), delivery, state))
        self.assertTrue(answers.text(stopped).endswith("\n\n" + STOP_NOTICE))
        with sqlite3.connect(f"file:{self.data}/chat.db?mode=ro", uri=True) as db:
            names = {row[0] for row in db.execute("SELECT stored_name FROM attachments")}
            self.assertEqual(db.execute("SELECT count(*) FROM message_pieces").fetchone()[0], 0)
        blobs = os.path.join(self.data, "blobs")
        files = {f for f in os.listdir(blobs) if os.path.isfile(os.path.join(blobs, f))}
        self.assertEqual(files - names, set(), "a blob file without its record")

        # A restart resumes nothing.
        self.assertEqual(hub.stop(), 0)
        again = self.hub()
        for thread_id in (stopped_thread, ending_thread):
            self.assertFalse([t for t in user_texts(again, thread_id) if t.startswith(RESUME_MARK)])

    def test_a_start_on_a_full_disk_closes_what_a_crash_cut_once_there_is_room(self):
        thread_id, message_id = kill_mid_answer(self.hub(FAKE_CLAUDE_SLOW_S="30"), "fake:slow 긴 작업")

        free = self.fill()
        freed = []
        self.addCleanup(lambda: freed or free())
        second = self.hub(TAVREL_AUTO_RESUME="0")
        # The start says what it could not close, and reads show the answer closed meanwhile.
        self.assertIn("지난 실행에서 끊긴 답을 아직 닫지 못했다", second.output())
        status, _, raw = call(second, "GET", f"/api/threads/{thread_id}/messages")
        self.assertEqual(status, 200, raw)
        shown = json.loads(raw)["messages"][-1]
        self.assertEqual(shown["delivery"], "failed")
        self.assertIsNotNone(before_notice(shown["text"], RESTART_NOTICE), shown["text"])
        free()
        freed.append(True)

        def stored():
            with sqlite3.connect(f"file:{self.data}/chat.db?mode=ro", uri=True) as db:
                return db.execute("SELECT m.delivery, m.text, t.state FROM messages m JOIN threads t "
                                  "ON t.id = m.thread_id WHERE m.id = ?", (message_id,)).fetchone()
        # The close writes the message, then the thread: wait for both (the thread's write may come a moment later).
        expected = ("failed", shown["text"], "failed")
        wait_for(lambda: stored() == expected or stored()[2] != "running", timeout=30,
                 what="the cut answer and its thread closed in chat.db")
        self.assertEqual(stored(), expected)
        self.assertEqual(wait_settled(second, thread_id)[-1]["text"], shown["text"])


class UnwritableChatDb(unittest.TestCase):
    def test_a_chat_db_the_hub_may_not_write_stops_the_start_naming_it(self):
        with tempfile.TemporaryDirectory() as data:
            path = os.path.join(data, "chat.db")
            sqlite3.connect(path).close()
            command = [BINARY]
            if os.geteuid() == 0:
                # Root writes any file: the hub runs as nobody, in a folder it may write, on a file it may not.
                shutil.chown(data, "nobody", "nogroup")
                os.chmod(path, 0o644)
                command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", BINARY]
            else:
                os.chmod(path, 0o444)
            done = run_on_free_port(command, data)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 1, err + done.stdout.decode())
        self.assertTrue(err.startswith("Error: "), err)
        self.assertIn(path, err)


if __name__ == "__main__":
    unittest.main()
