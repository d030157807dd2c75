"""An answer's close whose thread write the store refuses (a trigger on the threads table), then a stop or a crash of
the hub and a start: the answer is kept as it ended and the start gives its thread that end (idle, the answer as its
preview), resuming nothing; an answer that the stop or the crash really cut is still closed and resumed. On SQLite
and on PostgreSQL."""
import json
import os
import signal
import sqlite3
import tempfile
import unittest

from client import before_notice, call, send
from hub import Hub, fake_claude_env, json_lines, log_lines, wait_for
from test_postgres import Database, PostgresCase, psql
from test_startup import AUTO_RESUME_MARK, RESTART_NOTICE, SHUTDOWN_NOTICE

LEFT_CLOSE = "저장소가 받지 않은 답 닫기를 두고 내려간다"


class SqliteFile:
    """The hub's chat.db, read and changed beside it."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, "chat.db")
        self.env = {}

    def run(self, sql):
        db = sqlite3.connect(self.path, timeout=10)
        try:
            rows = db.execute(sql).fetchall()
            db.commit()
            return rows
        finally:
            db.close()

    def refuse_thread_ends(self):
        self.run("CREATE TRIGGER refuse_thread_end BEFORE UPDATE OF state ON threads "
                 "WHEN OLD.state = 'running' AND NEW.state <> 'running' "
                 "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")

    def allow_thread_ends(self):
        self.run("DROP TRIGGER refuse_thread_end")

    def thread(self, thread_id):
        return tuple(self.run(f"SELECT state, preview FROM threads WHERE id = '{thread_id}'")[0])

    def agent_answers(self, thread_id):
        """(delivery, text) of each answer of the thread, oldest first; a streaming one with its stored pieces."""
        return [tuple(r) for r in self.run(
            "SELECT delivery, text || coalesce((SELECT group_concat(text, '') FROM (SELECT text FROM message_pieces p "
            f"WHERE p.message_id = m.id ORDER BY seq)), '') FROM messages m WHERE thread_id = '{thread_id}' "
            "AND author = 'agent' ORDER BY id")]


class PostgresDatabase:
    """The test's PostgreSQL database, read and changed beside the hub."""

    def __init__(self, url):
        self.url = url
        self.env = {"TAVREL_DB_URL": url}

    def run(self, sql):
        return psql(self.url, sql)

    def refuse_thread_ends(self):
        self.run("CREATE FUNCTION refuse_thread_end() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE EXCEPTION 'thread writes refused'; END $$; "
                 "CREATE TRIGGER refuse_thread_end BEFORE UPDATE ON threads FOR EACH ROW "
                 "WHEN (OLD.state = 'running' AND NEW.state <> 'running') EXECUTE FUNCTION refuse_thread_end()")

    def allow_thread_ends(self):
        self.run("DROP TRIGGER refuse_thread_end ON threads; DROP FUNCTION refuse_thread_end()")

    def thread(self, thread_id):
        return tuple(json.loads(self.run(
            f"SELECT json_build_array(state, preview) FROM threads WHERE id = '{thread_id}'")))

    def agent_answers(self, thread_id):
        rows = self.run(
            "SELECT coalesce(json_agg(json_build_array(delivery, text || coalesce((SELECT string_agg(k.text, '' "
            "ORDER BY k.seq) FROM message_chunks k WHERE k.message_id = m.id), '')) ORDER BY id), '[]') "
            f"FROM messages m WHERE thread_id = '{thread_id}' AND author = 'agent'")
        return [tuple(r) for r in json.loads(rows)]


def user_texts(hub, thread_id):
    status, _, raw = call(hub, "GET", f"/api/threads/{thread_id}/messages")
    assert status == 200, raw
    return [m["text"] for m in json.loads(raw)["messages"] if m["author"] == "user"]


def previews(preview, answer):
    """Whether `preview` is the thread preview of the answer: its head on one line (cut with "…" when long)."""
    head = preview[:-1] if preview.endswith("…") else preview
    return bool(head) and " ".join(answer.split()).startswith(head)


class ThreadWritesRefused:
    """The cases, over the store `store(data_dir)` gives."""

    def test_an_answer_whose_thread_write_was_refused_ends_its_thread_at_the_next_start(self):
        for end in ("stop", "crash"):
            with self.subTest(end=end), tempfile.TemporaryDirectory() as data:
                store = self.store(data)
                fake_log = os.path.join(data, "fake-claude.jsonl")
                env = fake_claude_env(FAKE_CLAUDE_LOG=fake_log, FAKE_CLAUDE_SLOW_S="60", **store.env)
                hub = Hub(env, data_dir=data)
                try:
                    store.refuse_thread_ends()
                    answered = send(hub, "hello")["thread"]["id"]
                    # The answer's end is stored; its thread's is refused and waits in the hub.
                    wait_for(lambda: [a[0] for a in store.agent_answers(answered)] == ["done"], what="the answer's end")
                    self.assertEqual(store.thread(answered)[0], "running")
                    cut = send(hub, "fake:slow hello")["thread"]["id"]
                    wait_for(lambda: sum(r["event"] == "start" for r in json_lines(fake_log)) == 2,
                             what="the slow answer's start")
                    if end == "stop":
                        self.assertEqual(hub.stop(signal.SIGINT), 0, hub.output()[-3000:])
                        self.assertTrue(log_lines(hub.output(), LEFT_CLOSE), hub.output()[-3000:])
                    else:
                        hub.proc.kill()
                        hub.proc.wait()
                        hub.stop()
                finally:
                    hub.close()
                answer = store.agent_answers(answered)[0][1]
                store.allow_thread_ends()

                again = Hub(env, data_dir=data)
                try:
                    wait_for(lambda: any(t.startswith(AUTO_RESUME_MARK) for t in user_texts(again, cut)),
                             what="the cut answer's resume")
                    # Ended well: its thread is idle with the answer as its preview, and nothing is resumed.
                    state, preview = store.thread(answered)
                    self.assertEqual(state, "idle")
                    self.assertTrue(previews(preview, answer), (preview, answer))
                    self.assertEqual(store.agent_answers(answered), [("done", answer)])
                    self.assertEqual([t for t in user_texts(again, answered) if t.startswith(AUTO_RESUME_MARK)], [])
                    # Cut by the stop (its close's thread write refused too) or by the crash: closed and resumed.
                    notice = SHUTDOWN_NOTICE if end == "stop" else RESTART_NOTICE
                    first_cut = store.agent_answers(cut)[0]
                    self.assertEqual(first_cut[0], "failed")
                    # The notice follows the text it cut, or stands alone when the cut came before any text.
                    self.assertIsNotNone(before_notice(first_cut[1], notice), first_cut)
                finally:
                    again.close()


class OnSqlite(unittest.TestCase, ThreadWritesRefused):
    def store(self, data_dir):
        return SqliteFile(data_dir)


class OnPostgres(PostgresCase, ThreadWritesRefused):
    def store(self, data_dir):
        # A database of its own for each round.
        db = Database()
        self.addCleanup(db.drop)
        return PostgresDatabase(db.url)


if __name__ == "__main__":
    unittest.main()
