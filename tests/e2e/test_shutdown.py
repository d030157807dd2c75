"""Stopping the hub (Ctrl-C or SIGTERM) while the claude engine, the fake program, is at each phase of a turn.

Each stop must end the hub with status 0 within the grace plus 5 s, with no sanitizer report; answers still running
end `failed` with the shutdown notice, nothing stays `streaming`, and no program the hub started is left running.
The fake program itself sends the signal at the chosen moment (FAKE_CLAUDE_SIGNAL_AT), so the phase is exact.
"""
import concurrent.futures
import fcntl
import json
import os
import random
import signal
import socket
import sqlite3
import tempfile
import threading
import time
import unittest

from client import EventStream, before_notice, call, send, wait_settled
import subprocess

from hub import BINARY, Hub, fake_claude_env, free_port, hub_env, json_lines, log_lines, running_pid, wait_for
from test_postgres import PostgresCase, psql
from test_startup import RESTART_NOTICE, SHUTDOWN_NOTICE, THREAD, prepare_cut_answer

# The key of the advisory lock under which a start migrates the PostgreSQL schema.
MIGRATION_LOCK = 7710001

# The grace is 0 in these tests: the hub must be gone this long after the signal.
EXIT_LIMIT_S = 5.0
# What must never appear in a hub's output.
FAULTS = ("AddressSanitizer", "runtime error:", "terminate called", "LeakSanitizer", "작업이 오류로 끝났다",
          "처리기에서 예외가 새어 나왔다", "Segmentation fault")


def stored(data_dir):
    """Every thread (state, preview) and agent message (text, delivery) of the hub's database."""
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        threads = db.execute("SELECT id, state, preview FROM threads").fetchall()
        # A streaming answer's text is its row's followed by the pieces written since, in their order.
        messages = db.execute(
            "SELECT thread_id, author, text || coalesce((SELECT group_concat(text, '') FROM "
            "(SELECT text FROM message_pieces p WHERE p.message_id = m.id ORDER BY seq)), ''), delivery "
            "FROM messages m ORDER BY id").fetchall()
    return threads, messages


class StopRun:
    """One hub on the fake claude engine, stopped during the test; gives what the stop left behind."""

    def __init__(self, env=None, data_dir=None, preexec_fn=None):
        self.data = None if data_dir else tempfile.TemporaryDirectory()
        self.data_dir = data_dir or self.data.name
        self.fake_log = os.path.join(self.data_dir, "fake-claude.jsonl")
        # The fake program's signal waits for this file, made once the hub has answered ready here: a turn the hub
        # runs by itself at its start (a resumed answer) would otherwise stop it before the harness has a hub.
        gate = os.path.join(self.data_dir, "hub-ready")
        if os.path.exists(gate):
            os.remove(gate)
        settings = fake_claude_env(FAKE_CLAUDE_LOG=self.fake_log, FAKE_CLAUDE_SLOW_S="20",
                                   FAKE_CLAUDE_SIGNAL_GATE=gate)
        settings.update(env or {})
        self.hub = Hub(settings, data_dir=self.data_dir, preexec_fn=preexec_fn)
        open(gate, "wb").close()

    def send_new(self, text):
        """Opens a thread with `text`; None when the hub stopped answering meanwhile."""
        try:
            return send(self.hub, text)["thread"]["id"]
        except (OSError, AssertionError, KeyError, ValueError):
            return None

    def wait_exit(self, signalled_at=None):
        """Waits for the hub's end; gives its exit status and the seconds from the signal to the end."""
        proc = self.hub.proc
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        ended_at = time.time()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            return None, None
        if signalled_at is None:
            signalled_at = next((r["at"] for r in json_lines(self.fake_log) if r["event"] == "signal"), ended_at)
        return proc.returncode, ended_at - signalled_at

    def stop(self, sig):
        at = time.time()
        self.hub.proc.send_signal(sig)
        return self.wait_exit(at)

    def close(self):
        self.hub.stop()
        if self.data:
            self.data.cleanup()


class StopChecks:
    def check_clean_end(self, run, status, seconds):
        out = run.hub.output()
        self.assertEqual(status, 0, out[-3000:])
        self.assertLess(seconds, EXIT_LIMIT_S, out[-3000:])
        for fault in FAULTS:
            self.assertNotIn(fault, out)
        threads, messages = stored(run.data_dir)
        self.assertEqual([t for t in threads if t[1] == "running"], [], out[-3000:])
        self.assertEqual([m for m in messages if m[3] == "streaming"], [])
        for _, author, text, delivery in messages:
            if author == "agent" and delivery == "failed":
                # Cut by this stop, or (prepared data) by the run before it.
                self.assertTrue(any(before_notice(text, n) is not None for n in (SHUTDOWN_NOTICE, RESTART_NOTICE)),
                                text + "\n" + out[-6000:])
        # Every program the hub started has ended with it.
        pids = [r["pid"] for r in json_lines(run.fake_log) if r["event"] == "start"]
        deadline = time.monotonic() + 10  # they are ended by signals: a loaded machine may take a while to act on them
        while any(running_pid(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual([p for p in pids if running_pid(p)], [])
        return out, threads, messages

    def check_cut(self, out, threads, messages, count=1):
        """`count` answers were running and were cut with the shutdown notice."""
        failed = [m for m in messages if m[1] == "agent" and m[3] == "failed" and m[2].endswith(SHUTDOWN_NOTICE)]
        self.assertEqual(len(failed), count, messages)
        self.assertEqual(sorted(t[2] for t in threads if t[1] == "failed"), [SHUTDOWN_NOTICE] * count)
        self.assertTrue(log_lines(out, "유예 안에 못 끝낸 답을 끊고 사유를 남겼다")[0].endswith(f"thread={count}"), out)


class StopDuringATurn(unittest.TestCase, StopChecks):
    # (phase of the turn, prompt, signal, whether the answer is certainly still running at the signal)
    CASES = [
        ("start", "fake:slow hello", "INT", True),        # the program has started and printed nothing yet
        ("init", "fake:slow hello", "TERM", True),        # its first line is out
        ("piece", "fake:slow hello", "INT", True),        # the answer is streaming
        ("tool", "fake:tool-slow hello", "TERM", True),   # a tool call runs
        ("background", "fake:self-open hello", "INT", False),  # a background task reported after the answer
        ("opened", "fake:self-open hello", "TERM", False),  # the program is opening a turn by itself
        ("result", "hello", "TERM", False),               # the result line has just come
    ]

    def test_each_phase_ends_cleanly(self):
        def one(case):
            phase, prompt, sig, running = case
            run = StopRun({"FAKE_CLAUDE_SIGNAL_AT": phase, "FAKE_CLAUDE_SIGNAL": sig})
            try:
                run.send_new(prompt)
                return case, run, run.wait_exit()
            except BaseException:
                run.close()
                raise

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(one, self.CASES))
        for (phase, prompt, sig, running), run, (status, seconds) in results:
            with self.subTest(phase=phase, signal=sig):
                try:
                    self.assertTrue(any(r["event"] == "signal" for r in json_lines(run.fake_log)), phase)
                    out, threads, messages = self.check_clean_end(run, status, seconds)
                    if running:
                        self.check_cut(out, threads, messages)
                finally:
                    run.close()

    def test_stop_right_after_the_answer_loses_nothing(self):
        run = StopRun()
        try:
            tid = run.send_new("hello")
            self.assertEqual(wait_settled(run.hub, tid)[-1]["delivery"], "done")
            out, threads, messages = self.check_clean_end(run, *run.stop(signal.SIGINT))
            self.assertEqual(len(log_lines(out, "잃은 답 없이 내려간다")), 1, out)
            self.assertEqual([m[3] for m in messages if m[1] == "agent"], ["done"])
        finally:
            run.close()

    def test_several_running_threads_are_cut_at_once(self):
        run = StopRun()
        try:
            for i in range(3):
                self.assertIsNotNone(run.send_new(f"fake:slow thread {i}"))
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                _, messages = stored(run.data_dir)
                pieces = [m for m in messages if m[1] == "agent" and m[3] == "streaming" and "Thinking" in m[2]]
                if len(pieces) == 3:
                    break
                time.sleep(0.05)
            out, threads, messages = self.check_clean_end(run, *run.stop(signal.SIGTERM))
            self.check_cut(out, threads, messages, count=3)
        finally:
            run.close()

    def test_auto_resumed_answer_is_cut_again_after_a_restart(self):
        with tempfile.TemporaryDirectory() as data:
            prepare_cut_answer(data)
            run = StopRun({"FAKE_CLAUDE_MODE": "fake:slow", "FAKE_CLAUDE_SIGNAL_AT": "piece"}, data_dir=data)
            try:
                out, threads, messages = self.check_clean_end(run, *run.wait_exit())
                self.assertTrue(log_lines(out, "끊긴 갈래에 이어서를 보냈다")[0].endswith("thread=1"), out)
                resumed = [m for m in messages if m[0] == THREAD]
                self.assertEqual([m[1] for m in resumed], ["user", "agent", "user", "agent"])
                self.assertEqual(resumed[3][3], "failed")
                self.check_cut(out, threads, messages)
            finally:
                run.close()


class StopAtRandomMoments(unittest.TestCase, StopChecks):
    ROUNDS = 30

    def test_start_send_and_ctrl_c_at_a_random_moment(self):
        rng = random.Random(int(os.environ.get("TAVREL_SHUTDOWN_SEED", "20")))
        delays = [rng.uniform(0, 0.3) for _ in range(self.ROUNDS)]

        def one(delay):
            run = StopRun()
            try:
                call(run.hub, "POST", "/api/threads", {"text": "fake:slow hello"}, timeout=5)
            except OSError:
                pass
            time.sleep(delay)
            return delay, run, run.stop(signal.SIGINT)

        with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
            results = list(pool.map(one, delays))
        for delay, run, (status, seconds) in results:
            with self.subTest(delay_ms=round(delay * 1000)):
                try:
                    self.check_clean_end(run, status, seconds)
                finally:
                    run.close()


class StreamedPiecesOutliveTheHub(unittest.TestCase, StopChecks):
    """A fast answer (a piece every millisecond) cut by a stop or a kill: what was streamed stays stored, each piece
    once and in order."""

    CLOCK = {"FAKE_CLAUDE_CLOCK_PIECES": "60000", "FAKE_CLAUDE_CLOCK_MS": "1"}
    DELTAS_BEFORE_THE_END = 12

    def start(self):
        run = StopRun(self.CLOCK)
        self.addCleanup(run.close)
        events = EventStream(run.hub.base, timeout=30)
        self.addCleanup(events.close)
        deltas = []
        first = threading.Event()

        def read():
            try:
                while True:
                    name, data, _ = events.next()
                    if name == "message_delta":
                        deltas.append(json.loads(data)["delta"])
                        if len(deltas) >= self.DELTAS_BEFORE_THE_END:
                            first.set()
            except (EOFError, OSError, ValueError):
                pass
            first.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertIsNotNone(run.send_new("fake:clock"))
        self.assertTrue(first.wait(30))
        return run, deltas, reader

    def assert_stamps(self, text):
        """Whole stamps, each once, in the order they were written."""
        self.assertRegex(text, r"^(\d+ )*$")
        stamps = [int(x) for x in text.split()]
        self.assertEqual(stamps, sorted(set(stamps)))

    def test_a_stop_keeps_every_piece_that_was_streamed(self):
        run, deltas, reader = self.start()
        out, threads, messages = self.check_clean_end(run, *run.stop(signal.SIGINT))
        reader.join(10)
        self.check_cut(out, threads, messages)
        stored_text = [m[2] for m in messages if m[1] == "agent"][0]
        body = before_notice(stored_text, SHUTDOWN_NOTICE)
        self.assertIsNotNone(body, stored_text)
        received = "".join(d for d in deltas if SHUTDOWN_NOTICE not in d)
        self.assert_stamps(body)
        self.assertGreater(len(received), 0)
        self.assertTrue(body.startswith(received), (len(body), len(received)))

    def test_a_kill_keeps_every_piece_written_before_it(self):
        run, deltas, reader = self.start()
        tid = json.loads(call(run.hub, "GET", "/api/threads")[2])["threads"][0]["id"]
        seen = json.loads(call(run.hub, "GET", f"/api/threads/{tid}/messages")[2])["messages"][-1]
        self.assertEqual(seen["delivery"], "streaming")
        run.hub.proc.send_signal(signal.SIGKILL)
        run.hub.proc.wait(10)
        reader.join(10)
        _, messages = stored(run.data_dir)
        agent = [m for m in messages if m[1] == "agent"][0]
        self.assertEqual(agent[3], "streaming")
        self.assert_stamps(agent[2])
        self.assertTrue(agent[2].startswith(seen["text"]), (len(agent[2]), len(seen["text"])))
        self.assertGreater(len(seen["text"]), 0)

        # The next start closes it with what was kept.
        again = Hub({"TAVREL_AUTO_RESUME": "0"}, data_dir=run.data_dir)
        try:
            closed = wait_settled(again, tid)[-1]
            self.assertEqual((closed["delivery"], closed["text"]), ("failed", agent[2] + "\n\n" + RESTART_NOTICE))
        finally:
            again.close()


class RawEvents:
    """GET /api/events over a plain socket, read to its end in a thread of its own: every byte the hub wrote,
    whether the answer ended as a chunked body should, and its events. A slow reader (slow=True, a small receive
    buffer) reads nothing until it is let go, so that the hub's socket fills and the events wait in the hub; let go,
    it reads as fast as it can, so that what it gets does not hang on how fast a loaded machine runs it."""

    SIP = 65536

    def __init__(self, port, slow=False):
        self.slow = slow
        self.sock = socket.socket()
        if slow:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(60)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.data = bytearray()
        self.lock = threading.Lock()
        self.go = threading.Event()
        if not slow:
            self.go.set()
        self.done = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            self.go.wait(60)
            if self.slow:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            while True:
                chunk = self.sock.recv(self.SIP)
                if not chunk:
                    break
                with self.lock:
                    self.data += chunk
        except OSError:
            pass
        finally:
            self.done.set()

    def parsed(self):
        """(events as (name, data) in order, whether the body's last chunk came); a chunk not yet whole is left."""
        with self.lock:
            data = bytes(self.data)
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return [], False
        assert data.startswith(b"HTTP/1.1 200"), data[:200]
        body, at, ended = [], head_end + 4, False
        while True:
            line_end = data.find(b"\r\n", at)
            if line_end < 0:
                break
            size = int(data[at:line_end], 16)
            if size == 0:
                ended = True
                break
            if len(data) < line_end + 2 + size + 2:
                break
            body.append(data[line_end + 2:line_end + 2 + size])
            at = line_end + 2 + size + 2
        events = []
        for frame in b"".join(body).decode("utf-8").split("\n\n"):
            fields = dict(line.split(": ", 1) for line in frame.split("\n") if line and not line.startswith(":"))
            if "event" in fields:
                events.append((fields["event"], json.loads(fields["data"])))
        return events, ended

    def received(self):
        with self.lock:
            return len(self.data)

    def deltas(self, message_id=None):
        return [d for name, d in self.parsed()[0] if name == "message_delta"
                and (message_id is None or d["message_id"] == message_id)]

    def close(self):
        self.sock.close()


def stored_answers(data_dir):
    """Every agent message of the hub's database: id -> (thread id, text with its pieces, delivery)."""
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        rows = db.execute(
            "SELECT id, thread_id, text || coalesce((SELECT group_concat(text, '') FROM "
            "(SELECT text FROM message_pieces p WHERE p.message_id = m.id ORDER BY seq)), ''), delivery "
            "FROM messages m WHERE author = 'agent'").fetchall()
    return {r[0]: (r[1], r[2], r[3]) for r in rows}


class StreamsGetTheEndOfEachCutAnswer(unittest.TestCase, StopChecks):
    """A stop while answers stream, with event streams open (one of them a slow reader that reads nothing until the
    drain has cut the answers and then all it can): every stream carries the notice delta, the `message_ended` and the
    `thread_updated` of each cut answer before its end, and each answer's deltas joined equal the store."""

    GRACE_S = 2  # "a few seconds": the answers stream on through it and are cut at its end
    # echo: the test signals once every answer has streamed a few words; slow: the fake program signals after its
    # third piece; heavy: 4 MB a second, the test signals once the slow reader's socket holds all it can (a few MB on
    # loopback) and the rest waits in the hub.
    HEAVY_BYTES = 8 << 20
    CASES = [
        ("echo", "INT", 0, 1),
        ("echo", "TERM", 0, 2),
        ("echo", "INT", GRACE_S, 2),
        ("echo", "TERM", GRACE_S, 1),
        ("slow", "INT", 0, 1),
        ("slow", "TERM", 0, 1),
        ("slow", "INT", GRACE_S, 1),
        ("slow", "TERM", GRACE_S, 1),
        ("heavy", "INT", 0, 1),
        ("heavy", "TERM", GRACE_S, 1),
    ]
    ECHO_TEXT = " ".join(f"word{i}" for i in range(300))

    def one(self, case):
        engine, sig, grace, threads = case
        env = {"TAVREL_SHUTDOWN_GRACE_MS": str(grace * 1000)}
        if engine == "echo":
            env["TAVREL_ENGINE"] = "echo"
        elif engine == "slow":
            env.update({"FAKE_CLAUDE_SIGNAL_AT": "piece", "FAKE_CLAUDE_SIGNAL": sig})
        else:
            env.update({"FAKE_CLAUDE_CLOCK_PIECES": "100000", "FAKE_CLAUDE_CLOCK_MS": "2", "FAKE_CLAUDE_CLOCK_PAD": "8000"})
        run = StopRun(env)
        streams = []
        try:
            streams = [RawEvents(run.hub.port), RawEvents(run.hub.port), RawEvents(run.hub.port, slow=True)]
            # Each stream is open (its reset is out) before the first send.
            for s in streams[:2]:
                wait_for(lambda s=s: s.parsed()[0], what="the stream's reset")
            prompt = {"echo": self.ECHO_TEXT, "slow": "fake:slow hello", "heavy": "fake:clock"}[engine]
            for _ in range(threads):
                self.assertIsNotNone(run.send_new(prompt))
            signalled_at = None
            if engine == "slow":
                wait_for(lambda: any(r["event"] == "signal" for r in json_lines(run.fake_log)), what="the signal")
            else:
                started = lambda: [d["message"]["id"] for n, d in streams[0].parsed()[0]
                                   if n == "message_started" and d["message"]["author"] == "agent"]
                if engine == "heavy":
                    wait_for(lambda: streams[0].received() >= self.HEAVY_BYTES, what="a heavy answer streaming")
                    self.assertEqual(len(started()), threads)
                else:
                    wait_for(lambda: len(started()) == threads
                             and all(len(streams[0].deltas(m)) >= 3 for m in started()), what="answers streaming")
                signalled_at = time.time()
                run.hub.proc.send_signal(signal.SIGINT if sig == "INT" else signal.SIGTERM)
            # The slow reader is let go once the drain has cut the answers: the cuts' events are published by then,
            # and (heavy) they wait in the hub behind its full socket, so a stop that ended the streams at once would
            # drop them from that stream whatever the machine's speed.
            wait_for(lambda: log_lines(run.hub.output(), "유예 안에 못 끝낸 답을 끊고 사유를 남겼다"),
                     what="the drain's cuts")
            cut_seen = time.monotonic()
            streams[2].go.set()
            status, seconds = run.wait_exit(signalled_at)
            after_cut = time.monotonic() - cut_seen
            for s in streams:
                self.assertTrue(s.done.wait(30))
            return case, run, streams, status, seconds, after_cut
        except BaseException:
            for s in streams:
                s.close()
            run.close()
            raise

    def test_every_stream_carries_the_end_of_each_cut_answer(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(self.one, self.CASES))
        for (engine, sig, grace, threads), run, streams, status, seconds, after_cut in results:
            with self.subTest(engine=engine, signal=sig, grace=grace):
                try:
                    out = run.hub.output()
                    self.assertEqual(status, 0, out[-3000:])
                    # What the stop bounds comes after the drain's cuts: the streams' ends and the server's stop.
                    self.assertLess(after_cut, EXIT_LIMIT_S, out[-3000:])
                    # The heavy answer's cut stores tens of megabytes (its text and its search index), which takes
                    # what the machine takes; the other cuts are small.
                    if engine != "heavy":
                        self.assertLess(seconds, grace + EXIT_LIMIT_S, out[-3000:])
                    for fault in FAULTS:
                        self.assertNotIn(fault, out)
                    self.assertEqual(log_lines(out, "마지막 이벤트를 다 받지 못한 흐름을 끊는다"), [], out[-3000:])
                    answers = stored_answers(run.data_dir)
                    cut = {m: a for m, a in answers.items() if a[2] == "failed"}
                    self.assertEqual(len(cut), threads, answers)
                    for message_id, (thread_id, text, _) in cut.items():
                        self.assertIsNotNone(before_notice(text, SHUTDOWN_NOTICE), text)
                    for which, s in zip(("fast", "fast", "slow"), streams):
                        events, ended = s.parsed()
                        self.assertTrue(ended, (which, events[-1:]))
                        for message_id, (thread_id, text, _) in cut.items():
                            mine = [(n, d) for n, d in events if d.get("message_id") == message_id
                                    or d.get("thread", {}).get("id") == thread_id]
                            names = [n for n, _ in mine]
                            self.assertTrue("message_ended" in names, (which, names[-3:], len(mine)))
                            end = names.index("message_ended")
                            self.assertTrue(SHUTDOWN_NOTICE in mine[end - 1][1]["delta"], (which, mine[end - 1]))
                            self.assertEqual(mine[end][1]["ok"], False)
                            self.assertEqual("".join(d["delta"] for d in s.deltas(message_id)), text, which)
                            updates = [d["thread"] for n, d in mine[end:] if n == "thread_updated"]
                            self.assertTrue(updates, (which, mine[end:]))
                            self.assertEqual((updates[-1]["state"], updates[-1]["preview"]),
                                             ("failed", SHUTDOWN_NOTICE))
                finally:
                    for s in streams:
                        s.close()
                    run.close()


class AStreamThatIsNotReadAtTheStop(unittest.TestCase):
    """A stop while a heavy answer streams (8,000-byte pieces every 2 ms), beside a stream whose reader reads nothing
    at all: the hub's socket to it is full, and what the drain publishes waits in the hub. It has its stream ended
    where it stands once the streams' 2 s for their last events have passed, and the hub goes then, not a server
    stop's limit later."""

    STREAM_END_S = 2.0  # what the stop gives the streams for their last events
    SERVER_STOP_S = 3.0  # what it gives the stopped server for the requests in flight

    def test_a_stream_not_read_at_the_stop_is_ended_at_its_limit(self):
        run = StopRun({"TAVREL_SHUTDOWN_GRACE_MS": "0", "FAKE_CLAUDE_CLOCK_PIECES": "100000",
                       "FAKE_CLAUDE_CLOCK_MS": "2", "FAKE_CLAUDE_CLOCK_PAD": "8000"})
        streams = []
        try:
            stream = RawEvents(run.hub.port, slow=True)  # never let go before the hub has gone
            watcher = RawEvents(run.hub.port)
            streams = [stream, watcher]
            wait_for(lambda: watcher.parsed()[0], what="the stream's reset")
            self.assertIsNotNone(run.send_new("fake:clock"))
            wait_for(lambda: watcher.received() >= StreamsGetTheEndOfEachCutAnswer.HEAVY_BYTES,
                     what="a heavy answer streaming")
            signalled_at = time.time()
            run.hub.proc.send_signal(signal.SIGINT)
            wait_for(lambda: log_lines(run.hub.output(), "유예 안에 못 끝낸 답을 끊고 사유를 남겼다"),
                     what="the drain's cuts")
            cut_seen = time.monotonic()
            status, _ = run.wait_exit(signalled_at)
            after_cut = time.monotonic() - cut_seen
            out = run.hub.output()
            self.assertEqual(status, 0, out[-3000:])
            self.assertTrue(log_lines(out, "마지막 이벤트를 다 받지 못한 흐름을 끊는다"), out[-3000:])
            # Ended at the streams' limit: well before that limit and the server's stop's together.
            self.assertLess(after_cut, self.STREAM_END_S + self.SERVER_STOP_S / 2, out[-3000:])
            self.assertTrue(watcher.done.wait(30))
            self.assertTrue(watcher.parsed()[1], "the reading stream did not get its end")
            stream.go.set()
            self.assertTrue(stream.done.wait(30))
            print(f"\nthe stop's end {after_cut:.2f} s after the cuts")
        finally:
            for s in streams:
                s.close()
            run.close()


def takes(pid, sig):
    """True once the process takes the signal itself: the hub blocks its stop signals from its first moment (the
    SigBlk mask of /proc/PID/status, its main thread's) and one thread of its own waits for them."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("SigBlk:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


STOP_LINE = "종료 신호를 받았다 — 달리는 답을 기다린다"
FORCED_LINE = "종료 중에 다시 신호를 받았다 — 기다리지 않고 바로 내려간다"


def stop_a_start(data, env, ready, sig, after=None):
    """Starts a hub on the data folder with `env` and sends it `sig` once `ready(proc)` holds (then runs `after`).
    Gives its exit status, the seconds from the signal to its end, its log and its standard error."""
    log_path, err_path = os.path.join(data, "hub.log"), os.path.join(data, "hub.err")
    with open(log_path, "wb") as log, open(err_path, "wb") as err:
        proc = subprocess.Popen([BINARY], env=hub_env(data, free_port(), env), stdout=log, stderr=err)
    try:
        wait_for(lambda: ready(proc) or proc.poll() is not None, what="the start's wait")
        at = time.monotonic()
        proc.send_signal(sig)
        if after:
            after()
        status = proc.wait(60)
        took = time.monotonic() - at
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(log_path, encoding="utf-8", errors="replace") as fh, open(err_path, encoding="utf-8") as err:
        return status, took, fh.read(), err.read()


class StartStopChecks:
    def check_start_stopped(self, status, out, err):
        """The ordinary stop's status and lines, nothing of a failed start, and the start never got to serve."""
        self.assertEqual(status, 0, out[-3000:] + err)
        self.assertEqual(err, "")
        self.assertEqual(len(log_lines(out, STOP_LINE)), 1, out[-3000:])
        self.assertTrue(log_lines(out, "잃은 답 없이 내려간다"), out[-3000:])
        self.assertNotIn("tavrel 서버 시작", out)
        for fault in FAULTS:
            self.assertNotIn(fault, out)


class StopSignalsAtTheEdges(unittest.TestCase, StartStopChecks):
    STOP_LINE = STOP_LINE
    FORCED_LINE = FORCED_LINE

    def test_a_signal_while_the_hub_starts_is_the_ordinary_stop(self):
        """The store is held locked so that the start waits in the middle; a stop signal then (as soon as the
        process takes signals at all) ends the start and the hub as an ordinary stop does."""
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as data:
                holder = sqlite3.connect(os.path.join(data, "chat.db"), isolation_level=None)
                holder.execute("BEGIN EXCLUSIVE")
                holder.execute("CREATE TABLE held (x)")

                def release():
                    holder.execute("ROLLBACK")
                    holder.close()

                status, _, out, err = stop_a_start(data, {}, lambda proc: takes(proc.pid, sig), sig, release)
                self.check_start_stopped(status, out, err)

    def test_a_start_cut_with_a_wait_left_behind_keeps_the_data_folder_until_it_leaves(self):
        """The store is held locked for good: the cut start leaves its open of the store behind and the process
        leaves without it. The data folder stays the hub's until then: another hub can never take it while this
        one still runs that open."""
        leave_line = "시작을 멈추며 끝나지 않은 블로킹 작업을 두고 내려간다"
        with tempfile.TemporaryDirectory() as data:
            holder = sqlite3.connect(os.path.join(data, "chat.db"), isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            holder.execute("CREATE TABLE held (x)")
            procs, early = [], []

            def opening_the_store(proc):
                procs.append(proc)
                try:
                    return any(os.readlink(f"/proc/{proc.pid}/fd/{fd}").endswith("/chat.db")
                               for fd in os.listdir(f"/proc/{proc.pid}/fd"))
                except OSError:
                    return False

            def take_the_folder_meanwhile():
                fd = os.open(os.path.join(data, "hub.lock"), os.O_RDWR)
                try:
                    while procs[-1].poll() is None:
                        try:
                            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        except BlockingIOError:
                            time.sleep(0.001)
                            continue
                        # Taken: the hub must have written its last line by then (it leaves right after it).
                        with open(os.path.join(data, "hub.log"), encoding="utf-8", errors="replace") as fh:
                            if leave_line not in fh.read():
                                early.append(True)
                        fcntl.flock(fd, fcntl.LOCK_UN)
                        break
                finally:
                    os.close(fd)

            try:
                status, _, out, err = stop_a_start(data, {}, opening_the_store, signal.SIGINT,
                                                   take_the_folder_meanwhile)
            finally:
                holder.execute("ROLLBACK")
                holder.close()
            self.check_start_stopped(status, out, err)
            self.assertEqual(len(log_lines(out, leave_line)), 1, out[-3000:])
            self.assertEqual(early, [], "the data folder was free while the hub still ran: " + out[-3000:])

    def test_a_second_ctrl_c_during_the_stop_is_the_forced_stop(self):
        run = StopRun({"TAVREL_SHUTDOWN_GRACE_MS": "60000"})
        try:
            self.assertIsNotNone(run.send_new("fake:slow hello"))
            wait_for(lambda: any(r["event"] == "start" for r in json_lines(run.fake_log)), what="the engine's start")
            run.hub.proc.send_signal(signal.SIGINT)
            wait_for(lambda: log_lines(run.hub.output(), self.STOP_LINE), what="the stop to begin")
            status, seconds = run.stop(signal.SIGINT)
            out = run.hub.output()
            self.assertEqual(status, 130, out[-3000:])
            self.assertLess(seconds, EXIT_LIMIT_S, out[-3000:])
            self.assertEqual(len(log_lines(out, self.FORCED_LINE)), 1, out[-3000:])
            for fault in FAULTS:
                self.assertNotIn(fault, out)
            # The programs it started end with it.
            pids = [r["pid"] for r in json_lines(run.fake_log) if r["event"] == "start"]
            wait_for(lambda: not any(running_pid(p) for p in pids), timeout=10, what="the programs' end")
        finally:
            run.close()


class StopSignalsToTheProcessGroup(unittest.TestCase, StopChecks):
    """One signal to the hub's process group (a terminal's Ctrl-C, a service manager's stop) while the hub starts
    the engine and side programs for several threads: it reaches the programs the hub has forked that have not yet
    left its group too, and must still be one stop, never the forced one."""

    ROUNDS = {signal.SIGINT: 100, signal.SIGTERM: 50}
    THREADS = 3

    def one_round(self, sig, delay):
        # Side programs too: the title of each new thread is asked for.
        run = StopRun({"TAVREL_TITLE_MODEL": None}, preexec_fn=os.setpgrp)
        # The threads are opened at once; their programs start behind the answers to the sends.
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.THREADS) as sends:
            opened = list(sends.map(run.send_new, [f"fake:slow thread {i}" for i in range(self.THREADS)]))
        self.assertNotIn(None, opened, run.hub.output()[-3000:])
        time.sleep(delay)
        at = time.time()
        os.killpg(run.hub.proc.pid, sig)
        return (run, *run.wait_exit(at))

    def test_one_signal_to_the_group_is_one_stop(self):
        rng = random.Random(int(os.environ.get("TAVREL_SHUTDOWN_SEED", "69")))
        rounds = [(sig, rng.uniform(0, 0.4)) for sig, n in self.ROUNDS.items() for _ in range(n)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
            results = list(pool.map(lambda r: (r, self.one_round(*r)), rounds))
        for (sig, delay), (run, status, seconds) in results:
            with self.subTest(signal=sig.name, delay_ms=round(delay * 1000)):
                try:
                    out, threads, messages = self.check_clean_end(run, status, seconds)
                    self.assertEqual(log_lines(out, FORCED_LINE), [], out[-3000:])
                    self.assertEqual(len(log_lines(out, STOP_LINE)), 1, out[-3000:])
                    # Every answer the stop cut is closed with the shutdown notice (none was left streaming for
                    # the next start to close with the restart notice).
                    for _, author, text, delivery in messages:
                        if author == "agent" and delivery == "failed":
                            self.assertIsNotNone(before_notice(text, SHUTDOWN_NOTICE), text)
                finally:
                    run.close()

    def test_a_second_signal_to_the_group_is_the_forced_stop(self):
        run = StopRun({"TAVREL_SHUTDOWN_GRACE_MS": "60000"}, preexec_fn=os.setpgrp)
        try:
            self.assertIsNotNone(run.send_new("fake:slow hello"))
            wait_for(lambda: any(r["event"] == "start" for r in json_lines(run.fake_log)), what="the engine's start")
            os.killpg(run.hub.proc.pid, signal.SIGTERM)
            wait_for(lambda: log_lines(run.hub.output(), STOP_LINE), what="the stop to begin")
            at = time.time()
            os.killpg(run.hub.proc.pid, signal.SIGTERM)
            status, seconds = run.wait_exit(at)
            out = run.hub.output()
            self.assertEqual(status, 143, out[-3000:])
            self.assertLess(seconds, EXIT_LIMIT_S, out[-3000:])
            self.assertEqual(len(log_lines(out, FORCED_LINE)), 1, out[-3000:])
        finally:
            run.close()


class StopDuringASlowStart(unittest.TestCase, StartStopChecks):
    """A stop signal while the start waits for a store that does not answer ends the start at once, as an ordinary
    stop ends the hub."""

    def test_a_signal_while_the_start_waits_for_a_database_that_does_not_answer(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), socket.socket() as silent, tempfile.TemporaryDirectory() as data:
                # It takes connections (the kernel's backlog) and never says a word.
                silent.bind(("127.0.0.1", 0))
                silent.listen(16)
                silent.setblocking(False)
                knocked, held = [], []

                def two_seconds_in(proc):
                    if not knocked:
                        try:
                            held.append(silent.accept()[0])
                        except BlockingIOError:
                            return False
                        knocked.append(time.monotonic())
                    return time.monotonic() - knocked[0] >= 2

                url = f"postgres://hub@127.0.0.1:{silent.getsockname()[1]}/hub"
                status, took, out, err = stop_a_start(data, {"TAVREL_DB_URL": url}, two_seconds_in, sig)
                for conn in held:
                    conn.close()
                self.check_start_stopped(status, out, err)
                # Far sooner than the connection's own limit or the next retry's pause.
                self.assertLess(took, 3.0, out[-3000:])


class StopDuringAStartOnPostgres(PostgresCase, StartStopChecks):
    """The start waits for the migration lock, which another session holds: a stop signal ends it at once."""

    def test_a_signal_while_the_start_waits_for_the_migration_lock(self):
        holder = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.db.url,
                                   "-c", f"SELECT pg_advisory_lock({MIGRATION_LOCK})", "-c", "SELECT pg_sleep(300)"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        held = f"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = {MIGRATION_LOCK}"
        wait_for(lambda: psql(self.db.url, held + " AND granted") == "1", what="the lock's holder")
        with tempfile.TemporaryDirectory() as data:
            status, took, out, err = stop_a_start(
                data, {"TAVREL_DB_URL": self.db.url},
                lambda proc: psql(self.db.url, held + " AND NOT granted") == "1", signal.SIGINT)
        self.check_start_stopped(status, out, err)
        self.assertLess(took, 3.0, out[-3000:])
        # The server keeps the cut start's wait until the holder lets go (it hears that its client is gone only
        # when it answers), and then rolls it back.


def user_texts(data_dir):
    """Every user message text of the hub's database, with how often it is stored."""
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        rows = db.execute("SELECT text, count(*) FROM messages WHERE author = 'user' GROUP BY text").fetchall()
    return dict(rows)


class RetriesAfterAKill(unittest.TestCase):
    """A send killed between its client-id ledger entry and its message, then retried with the same client id: the
    message is stored once, and a further retry finds it."""

    def open_thread(self, hub):
        return send(hub, "시작")["thread"]["id"]

    def test_an_entry_whose_message_is_missing_is_sent_on_retry(self):
        with tempfile.TemporaryDirectory() as data:
            hub = Hub(data_dir=data)
            tid = self.open_thread(hub)
            self.assertEqual(hub.stop(), 0)
            # What a kill leaves at each point: the id claimed and nothing more, or the entry naming messages that
            # were never stored.
            now = int(time.time() * 1000)
            with sqlite3.connect(os.path.join(data, "chat.db")) as db:
                db.execute("INSERT INTO client_sends (client_id, at_ms) VALUES ('c-claimed', ?)", (now,))
                db.execute("INSERT INTO client_sends (client_id, thread_id, user_message_id, agent_message_id, at_ms) "
                           "VALUES ('c-named', ?, '01a2a988-0000-7000-8000-000000000001', "
                           "'01a2a988-0000-7000-8000-000000000002', ?)", (tid, now))
            hub = Hub(data_dir=data)
            try:
                for cid in ("c-claimed", "c-named"):
                    with self.subTest(client_id=cid):
                        first = send(hub, f"말 {cid}", thread_id=tid, client_id=cid)
                        self.assertNotIn("duplicate", first)
                        again = send(hub, f"말 {cid}", thread_id=tid, client_id=cid)
                        self.assertTrue(again["duplicate"], again)
                        self.assertEqual(again["user_message_id"], first["user_message"]["id"])
                wait_settled(hub, tid)
            finally:
                self.assertEqual(hub.stop(), 0)
            texts = user_texts(data)
            self.assertEqual((texts.get("말 c-claimed"), texts.get("말 c-named")), (1, 1), texts)

    def test_sends_cut_by_kills_and_retried_are_each_stored_once(self):
        with tempfile.TemporaryDirectory() as data:
            hub = Hub(data_dir=data)
            tid = self.open_thread(hub)
            tried = []
            rng = random.Random(7)
            for _ in range(5):
                stop_sending = threading.Event()

                def keep_sending(hub=hub, stop_sending=stop_sending):
                    while not stop_sending.is_set():
                        cid = f"k-{len(tried)}"
                        tried.append(cid)
                        try:
                            call(hub, "POST", f"/api/threads/{tid}/messages", {"text": f"말 {cid}", "client_id": cid},
                                 timeout=5)
                        except OSError:
                            return

                senders = [threading.Thread(target=keep_sending, daemon=True) for _ in range(3)]
                for t in senders:
                    t.start()
                time.sleep(rng.uniform(0.2, 0.5))
                hub.proc.send_signal(signal.SIGKILL)
                hub.proc.wait(10)
                stop_sending.set()
                for t in senders:
                    t.join(10)
                hub.stop()
                hub = Hub({"TAVREL_AUTO_RESUME": "0"}, data_dir=data)
                # Every send tried so far is retried with its id: the ones that got through are duplicates.
                for cid in list(tried):
                    status, _, raw = call(hub, "POST", f"/api/threads/{tid}/messages",
                                          {"text": f"말 {cid}", "client_id": cid})
                    self.assertEqual(status, 200, raw)
            try:
                wait_settled(hub, tid, timeout=60)
            finally:
                self.assertEqual(hub.stop(), 0)
            texts = user_texts(data)
            self.assertGreater(len(tried), 20)
            self.assertEqual({cid: texts.get(f"말 {cid}") for cid in tried if texts.get(f"말 {cid}") != 1}, {})


class ChildrenOfAKilledHub(unittest.TestCase):
    """A SIGKILL of the hub while a title run and a card call run: the programs themselves die with the hub, and what
    they started in their process groups (the fake's `sleep` helpers) is ended by the next start."""

    def test_no_child_of_the_killed_run_outlives_the_next_start(self):
        with tempfile.TemporaryDirectory() as data_dir:
            log = os.path.join(data_dir, "fake-claude.jsonl")
            env = fake_claude_env(TAVREL_TITLE_MODEL="haiku", TAVREL_SCHEDULES="",
                                  FAKE_CLAUDE_LOG=log, FAKE_CLAUDE_ONESHOT="slow", FAKE_CLAUDE_ONESHOT_HELPER="1",
                                  FAKE_CLAUDE_ONESHOT_SLEEP_S="600")
            hub = Hub(env, data_dir=data_dir)
            try:
                send(hub, "느린 제목과 카드 card:slow")

                def runs():
                    records = json_lines(log)
                    starts = {r["pid"]: (r["argv"] + ["", ""])[1] for r in records if r["event"] == "start"}
                    helpers = {r["pid"]: r["helper"] for r in records if r["event"] == "helper"}
                    return starts, helpers

                def both_running():
                    starts, helpers = runs()
                    kinds = {"card" if prompt.startswith("아래는 타브렐 갈래") else "side"
                             for pid, prompt in starts.items() if pid in helpers}
                    return kinds >= {"card", "side"}

                deadline = time.monotonic() + 30
                while not both_running() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(both_running(), json_lines(log))
                hub.proc.send_signal(signal.SIGKILL)
                hub.proc.wait(10)
            finally:
                hub.stop()
            starts, helpers = runs()
            programs = list(starts)
            # The kernel ends the programs with the hub; their helpers run on, reparented.
            deadline = time.monotonic() + 3
            while any(running_pid(p) for p in programs) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([p for p in programs if running_pid(p)], [])
            left = [h for h in helpers.values() if running_pid(h)]
            self.assertTrue(left, "no helper outlived the hub: nothing left for the next start to end")

            again = Hub({"TAVREL_ENGINE": "echo"}, data_dir=data_dir)
            try:
                self.assertEqual([h for h in helpers.values() if running_pid(h)], [])
                self.assertTrue(log_lines(again.output(), "지난 실행의 자식 프로그램이 남아 있어 끝냈다"), again.output())
            finally:
                again.close()
            for h in helpers.values():
                if running_pid(h):
                    os.kill(h, signal.SIGKILL)


    def test_the_next_start_ends_them_before_it_resumes_the_cut_answer(self):
        with tempfile.TemporaryDirectory() as data_dir:
            log = os.path.join(data_dir, "fake-claude.jsonl")
            env = fake_claude_env(TAVREL_TITLE_MODEL="haiku", TAVREL_SCHEDULES="", FAKE_CLAUDE_LOG=log,
                                  FAKE_CLAUDE_ONESHOT="slow", FAKE_CLAUDE_ONESHOT_HELPER="1",
                                  FAKE_CLAUDE_ONESHOT_SLEEP_S="600", FAKE_CLAUDE_SLOW_S="60")
            hub = Hub(env, data_dir=data_dir)
            try:
                # A new thread: its title run leaves a helper; its answer streams until the kill.
                tid = send(hub, "fake:slow 느린 제목")["thread"]["id"]
                wait_for(lambda: any(r["event"] == "helper" for r in json_lines(log)), what="the title run's helper")
                wait_for(lambda: json.loads(call(hub, "GET", f"/api/threads/{tid}/messages")[2])["messages"][-1]["text"],
                         what="the answer's first piece")
                hub.proc.send_signal(signal.SIGKILL)
                hub.proc.wait(10)
            finally:
                hub.stop()
            helpers = [r["helper"] for r in json_lines(log) if r["event"] == "helper"]
            self.assertTrue([h for h in helpers if running_pid(h)], "no helper outlived the hub")

            again = Hub(env, data_dir=data_dir)
            try:
                self.assertEqual([h for h in helpers if running_pid(h)], [])
                lines = again.output().splitlines()
                ended = [i for i, l in enumerate(lines) if ": 지난 실행의 자식 프로그램이 남아 있어 끝냈다" in l]
                resumed = [i for i, l in enumerate(lines) if ": 끊긴 갈래에 이어서를 보냈다" in l]
                self.assertTrue(ended and resumed, again.output()[-3000:])
                self.assertLess(ended[0], resumed[0])
            finally:
                again.close()
            for h in helpers:
                if running_pid(h):
                    os.kill(h, signal.SIGKILL)

if __name__ == "__main__":
    unittest.main()
