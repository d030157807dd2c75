"""Start-up, restart recovery and shutdown of the real binary."""
import json
import os
import pty
import re
import select
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

from client import before_notice
from hub import BINARY, Hub, fake_claude_env, free_port, hub_env, log_lines, lost_port, run_to_exit

RESTART_NOTICE = "⚠️ 서버가 다시 시작돼서 답이 끊겼어요. 같은 말을 다시 보내 주세요."
SHUTDOWN_NOTICE = "⚠️ 서버가 새 판으로 바뀌느라 답이 끊겼어요. 다시 뜨면 이어서 할게요."
AUTO_RESUME_MARK = "[자동 이어서]"
THREAD = "0190a000-0000-7000-8000-0000000000aa"


def prepare_cut_answer(data_dir, thread_state="running", answer="첫 단락을 쓰는 중"):
    """Leaves what a run killed mid-answer leaves: a thread (running unless thread_state says otherwise) whose
    agent message is still streaming. The schema comes from one clean start and stop of the hub itself."""
    first = Hub(data_dir=data_dir)
    assert first.stop() == 0
    now = int(time.time() * 1000)
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        db.execute("INSERT INTO threads (id, title, state, preview, updated_at_ms, message_count) "
                   "VALUES (?, '끊긴 갈래', ?, '보고서 써 줘', ?, 2)", (THREAD, thread_state, now))
        db.execute("INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms) "
                   "VALUES ('0190a000-0000-7000-8000-0000000000b1', ?, 'user', '보고서 써 줘', 'done', ?)",
                   (THREAD, now))
        db.execute("INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms) "
                   "VALUES ('0190a000-0000-7000-8000-0000000000b2', ?, 'agent', ?, 'streaming', ?)",
                   (THREAD, answer, now + 1))


def thread_row(data_dir):
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        return db.execute("SELECT state, preview FROM threads WHERE id = ?", (THREAD,)).fetchone()


def messages(data_dir):
    with sqlite3.connect(os.path.join(data_dir, "chat.db")) as db:
        return db.execute("SELECT author, text, delivery FROM messages WHERE thread_id = ? ORDER BY id",
                          (THREAD,)).fetchall()


class StartAndStop(unittest.TestCase):
    def test_clean_start_names_the_demo_engine_and_logs_the_start_once(self):
        hub = Hub()
        try:
            status, _, body = hub.get("/api/health")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["engine"], "demo")
            self.assertEqual(hub.stop(signal.SIGINT), 0)
            out = hub.output()
            start = log_lines(out, "tavrel 서버 시작")
            self.assertEqual(len(start), 1, out)
            db_path = os.path.join(hub.data_dir, "chat.db")
            self.assertIn(f'bind="127.0.0.1:{hub.port}" engine="demo" auth=false db="{db_path}"', start[0])
            # Nothing to recover, nothing queued, nothing resumed.
            for quiet in ("지난 실행에서 끊긴 답을 닫았다", "지난 실행이 남긴 줄을 이어서 보냈다",
                          "끊긴 갈래에 이어서를 보냈다", "예약을 켠다"):
                self.assertEqual(log_lines(out, quiet), [], quiet)
            self.assertTrue(log_lines(out, "종료 신호를 받았다 — 달리는 답을 기다린다")[0].endswith("grace_ms=0"))
            self.assertEqual(len(log_lines(out, "잃은 답 없이 내려간다")), 1, out)
            # The first start stored the first channel list.
            with sqlite3.connect(db_path) as db:
                (channels,) = db.execute("SELECT value FROM prefs WHERE key = 'channels'").fetchone()
            self.assertEqual(json.loads(channels), ["업무", "거래처", "자유게시판"])
        finally:
            hub.close()

    def test_a_hub_on_sqlite_maps_no_postgresql_library(self):
        # The PostgreSQL store's module, and libpq with what it brings along, are opened only for a database URL.
        hub = Hub()
        try:
            with open(f"/proc/{hub.proc.pid}/maps", encoding="utf-8") as fh:
                mapped = {os.path.basename(line.split()[-1]) for line in fh if "/" in line}
            self.assertIn(os.path.basename(BINARY), mapped)
            for library in ("tavrel_postgres.so", "libpq.so", "libpqxx", "libgnutls", "libkrb5", "libldap"):
                self.assertEqual([name for name in mapped if name.startswith(library)], [], library)
        finally:
            hub.close()

    def test_token_shows_as_auth_in_the_start_line(self):
        hub = Hub(env={"TAVREL_TOKEN": "a-long-enough-hub-token"})
        try:
            self.assertEqual(hub.stop(), 0)
            out = hub.output()
            self.assertIn("auth=true", log_lines(out, "tavrel 서버 시작")[0])
            self.assertNotIn("a-long-enough-hub-token", out)
        finally:
            hub.close()

    def test_schedules_file_switches_the_runner_on(self):
        with tempfile.TemporaryDirectory() as data:
            path = os.path.join(data, "schedules.json")
            with open(path, "w") as fh:
                fh.write("[]")
            hub = Hub(env={"TAVREL_SCHEDULES": path}, data_dir=data)
            try:
                self.assertEqual(hub.stop(), 0)
                self.assertEqual(len(log_lines(hub.output(), "예약을 켠다")), 1)
            finally:
                hub.close()


    def test_open_event_stream_ends_with_the_stop(self):
        hub = Hub()
        try:
            with socket.create_connection(("127.0.0.1", hub.port), timeout=10) as stream:
                stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                received = stream.recv(4096)
                self.assertIn(b"text/event-stream", received)
                started = time.monotonic()
                self.assertEqual(hub.stop(signal.SIGINT), 0)
                self.assertLess(time.monotonic() - started, 15)
                while True:
                    chunk = stream.recv(4096)
                    if not chunk:
                        break
                    received += chunk
            # The client has its stream's end (the chunked body's last chunk): nothing was left open behind the stop.
            self.assertTrue(received.endswith(b"\r\n0\r\n\r\n"), received[-200:])
            self.assertEqual(log_lines(hub.output(), "열린 SSE 연결은 두고 내려간다"), [])
        finally:
            hub.close()

    def test_idle_stop_leaves_nothing_behind(self):
        hub = Hub()
        try:
            self.assertEqual(hub.stop(signal.SIGTERM), 0)
            self.assertEqual(log_lines(hub.output(), "열린 SSE 연결은 두고 내려간다"), [])
        finally:
            hub.close()


class RestartRecovery(unittest.TestCase):
    def test_answer_left_streaming_is_closed_before_the_hub_answers(self):
        with tempfile.TemporaryDirectory() as data:
            prepare_cut_answer(data)
            hub = Hub(env={"TAVREL_AUTO_RESUME": "0"}, data_dir=data)
            try:
                self.assertEqual(hub.stop(), 0)
                out = hub.output()
                self.assertTrue(log_lines(out, "지난 실행에서 끊긴 답을 닫았다")[0].endswith("thread=1"), out)
                self.assertEqual(log_lines(out, "끊긴 갈래에 이어서를 보냈다"), [])
            finally:
                hub.close()
            self.assertEqual(thread_row(data), ("failed", RESTART_NOTICE))
            msgs = messages(data)
            self.assertEqual(len(msgs), 2, msgs)  # nothing was sent by itself
            self.assertEqual(msgs[1], ("agent", "첫 단락을 쓰는 중\n\n" + RESTART_NOTICE, "failed"))

    def test_closed_thread_is_resumed_and_ctrl_c_cuts_the_running_answer(self):
        with tempfile.TemporaryDirectory() as data:
            prepare_cut_answer(data)
            hub = Hub(data_dir=data)
            try:
                # The resume answer is streaming now; grace 0 cuts it.
                self.assertEqual(hub.stop(signal.SIGINT), 0)
                out = hub.output()
                self.assertTrue(log_lines(out, "끊긴 갈래에 이어서를 보냈다")[0].endswith("thread=1"), out)
                self.assertTrue(log_lines(out, "유예 안에 못 끝낸 답을 끊고 사유를 남겼다")[0].endswith("thread=1"), out)
                self.assertEqual(log_lines(out, "잃은 답 없이 내려간다"), [])
            finally:
                hub.close()
            msgs = messages(data)
            self.assertEqual(len(msgs), 4, msgs)
            self.assertEqual(msgs[2][0], "user")
            self.assertTrue(msgs[2][1].startswith(AUTO_RESUME_MARK))
            self.assertEqual(msgs[3][0], "agent")
            self.assertEqual(msgs[3][2], "failed")
            self.assertIsNotNone(before_notice(msgs[3][1], SHUTDOWN_NOTICE), msgs[3])
            self.assertEqual(thread_row(data), ("failed", SHUTDOWN_NOTICE))

    def test_ctrl_c_waits_for_the_running_answer_within_the_grace(self):
        with tempfile.TemporaryDirectory() as data:
            prepare_cut_answer(data)
            hub = Hub(env={"TAVREL_SHUTDOWN_GRACE_MS": "60000"}, data_dir=data)
            try:
                self.assertEqual(hub.stop(signal.SIGINT), 0)
                out = hub.output()
                self.assertTrue(log_lines(out, "종료 신호를 받았다 — 달리는 답을 기다린다")[0].endswith("grace_ms=60000"))
                self.assertEqual(len(log_lines(out, "잃은 답 없이 내려간다")), 1, out)
            finally:
                hub.close()
            msgs = messages(data)
            self.assertEqual(len(msgs), 4, msgs)
            self.assertEqual(msgs[3][2], "done", msgs[3])
            self.assertNotIn(SHUTDOWN_NOTICE, msgs[3][1])
            self.assertEqual(thread_row(data)[0], "idle")


class StartFailures(unittest.TestCase):
    ECHO_TEXT = "echo 엔진은 Postgres(TAVREL_DB_URL)에 붙지 않는다. 시험이면 DB 주소를 빼라"

    def test_echo_engine_on_a_database_ends_the_start(self):
        proc = run_to_exit({"TAVREL_ENGINE": "ECHO", "TAVREL_DB_URL": "postgres://hub@127.0.0.1:1/hub"})
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), f"Error: {self.ECHO_TEXT}\n")

    def test_allowed_echo_passes_the_guard_and_an_unreadable_url_ends_the_start_at_once(self):
        proc = run_to_exit({"TAVREL_ENGINE": "echo", "TAVREL_DB_URL": "postgres://hub@127.0.0.1:notaport/hub",
                            "TAVREL_ALLOW_ECHO_DB": " 1 "})
        self.assertEqual(proc.returncode, 1)
        err = proc.stderr.decode()
        self.assertTrue(err.startswith("Error: "), err)
        self.assertNotIn(self.ECHO_TEXT, err)
        self.assertIn("notaport", err)
        self.assertNotIn("다시 본다", proc.stdout.decode() + err)

    def test_an_unreadable_url_ends_the_start_without_showing_its_password(self):
        cases = [
            # (url, what the error still names)
            ("postgresql://tav:PgS3cret-x9Q@[bad/hst", "IPv6 host address"),
            ("postgresql://tav:PgS3cret%2Dx9Q@[bad/hst", "tav:****@[bad/hst"),
            ("postgresql://tav:PgS3cret%zz@db.example/app", "percent-encoded"),
            ("postgresql://tav@db.example/app?password=PgS3cret%zz", "percent-encoded"),
            ("host=db.example port=x5432 password=PgS3cret-x9Q", "x5432"),
        ]
        for url, named in cases:
            with self.subTest(url=url):
                proc = run_to_exit({"TAVREL_DB_URL": url})
                self.assertEqual(proc.returncode, 1)
                err = proc.stderr.decode()
                self.assertTrue(err.startswith("Error: "), err)
                self.assertIn(named, err)
                for shown in (err, proc.stdout.decode()):
                    self.assertNotIn("PgS3cret", shown)

    def test_a_connection_string_every_connection_would_refuse_ends_the_start_at_once_naming_it(self):
        for query, named in [("sslmode=bogus", 'invalid sslmode value: "bogus"'),
                             ("target_session_attrs=master", 'invalid target_session_attrs value: "master"'),
                             ("connect_timeout=soon", 'invalid integer value "soon" for connection option '
                                                      '"connect_timeout"')]:
            with self.subTest(query=query):
                proc = run_to_exit({"TAVREL_DB_URL": f"postgres://hub:PgS3cret-x9Q@127.0.0.1:1/hub?{query}"})
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(), f"Error: {named}\n")
                # Not tried at all, so not retried.
                self.assertNotIn("다시 본다", proc.stdout.decode())

    def test_a_binary_without_its_store_module_ends_a_database_start_naming_the_module(self):
        # The same binary, linked from a folder of its own that holds no tavrel_postgres.so.
        with tempfile.TemporaryDirectory(dir=os.path.dirname(BINARY)) as folder:
            alone = os.path.join(folder, os.path.basename(BINARY))
            os.link(BINARY, alone)
            proc = run_to_exit({"TAVREL_DB_URL": "postgres://hub@127.0.0.1:1/hub"}, binary=alone)
            self.assertEqual(proc.returncode, 1)
            err = proc.stderr.decode()
            self.assertTrue(err.startswith("Error: PostgreSQL 저장소 모듈 " + os.path.join(folder, "tavrel_postgres.so")),
                            err)

    def test_busy_port_is_reported_first_as_one_line_naming_the_address(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            proc = run_to_exit({"TAVREL_BIND": f"127.0.0.1:{port}", "TAVREL_ENGINE": "echo",
                                "TAVREL_DB_URL": "postgres://hub@127.0.0.1:1/hub"})
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), f"Error: 127.0.0.1:{port}: Address already in use\n")

    def test_malformed_bind_is_one_line_naming_the_setting_and_its_value(self):
        for bind, why in [("18793", "invalid socket address"), ("no-port-here", "invalid socket address"),
                          ("127.0.0.1:http", "invalid port value")]:
            with self.subTest(bind=bind):
                proc = run_to_exit({"TAVREL_BIND": bind})
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(), f"Error: TAVREL_BIND={bind}: {why}\n")


ROOT_BYPASS_FIX = "IS_SANDBOX=1"


class StartWarnings(unittest.TestCase):
    """Settings that start the hub but not as the operator meant: one WARN each, and the behaviour unchanged."""

    def start_and_stop(self, env):
        hub = Hub(env=env)
        try:
            _, _, body = hub.get("/api/health")
            self.assertEqual(hub.stop(), 0)
            return json.loads(body)["engine"], hub.output()
        finally:
            hub.close()

    @staticmethod
    def warnings(output):
        return [line for line in output.splitlines() if " WARN " in line]

    def test_root_with_the_bypass_mode_warns_exactly_when_the_program_would_refuse(self):
        if os.geteuid() != 0:
            self.skipTest("the warning is about running as root")
        cases = [
            # (settings, warned)
            (fake_claude_env(IS_SANDBOX=None), True),
            (fake_claude_env(IS_SANDBOX="yes"), True),
            (fake_claude_env(IS_SANDBOX="1"), False),
            (fake_claude_env(IS_SANDBOX=None, TAVREL_PERMISSION_MODE="acceptEdits"), False),
            ({"TAVREL_ENGINE": "demo", "IS_SANDBOX": None}, False),
        ]
        for env, warned in cases:
            with self.subTest(env=env):
                _, out = self.start_and_stop(env)
                lines = [line for line in self.warnings(out) if ROOT_BYPASS_FIX in line]
                self.assertEqual(len(lines), 1 if warned else 0, out)
                if warned:
                    self.assertIn('setting="TAVREL_PERMISSION_MODE" value="bypassPermissions"', lines[0])
                    self.assertIn('sandbox_setting="IS_SANDBOX"', lines[0])
                    self.assertIn('needed="1"', lines[0])

    def test_unknown_engine_and_log_values_name_what_is_used_instead(self):
        engine, out = self.start_and_stop(fake_claude_env(TAVREL_ENGINE="echoes", TAVREL_LOG="app=loud",
                                                          IS_SANDBOX="1"))
        self.assertEqual(engine, "claude-cli")
        warned = self.warnings(out)
        self.assertEqual(len(warned), 2, out)
        self.assertIn('setting="TAVREL_LOG" value="app=loud" used="info"', warned[0])
        self.assertIn('setting="TAVREL_ENGINE" value="echoes" used="claude"', warned[1])
        # The filter in use is "info": the start line is there.
        self.assertEqual(len(log_lines(out, "tavrel 서버 시작")), 1, out)

    def test_known_values_start_without_warnings(self):
        for engine in ("demo", "Claude-CLI"):
            with self.subTest(engine=engine):
                _, out = self.start_and_stop(fake_claude_env(TAVREL_ENGINE=engine, TAVREL_LOG="info,tavrel_server=debug",
                                                             IS_SANDBOX="1"))
                self.assertEqual(self.warnings(out), [], out)


class LogColour(unittest.TestCase):
    """Colour codes only for a terminal, and never with NO_COLOR."""

    def start_line_on_a_terminal(self, env):
        # Tried again on another port when another process took the free one before the hub bound it.
        for attempt in range(5):
            port = free_port()
            primary, secondary = pty.openpty()
            with tempfile.TemporaryDirectory() as data:
                proc = subprocess.Popen([BINARY], env=hub_env(data, port, env), stdout=secondary,
                                        stderr=subprocess.PIPE)
                os.close(secondary)
                seen = b""
                try:
                    deadline = time.monotonic() + 30
                    while "tavrel 서버 시작".encode() not in seen and time.monotonic() < deadline:
                        ready, _, _ = select.select([primary], [], [], 0.5)
                        if ready:
                            try:
                                seen += os.read(primary, 65536)
                            except OSError:  # the hub ended and closed the terminal
                                break
                        elif proc.poll() is not None:
                            break
                finally:
                    proc.send_signal(signal.SIGINT)
                    err = proc.communicate(timeout=30)[1].decode("utf-8", "replace")
                    os.close(primary)
            if attempt == 4 or not lost_port(err, port):
                return seen.decode("utf-8", "replace")

    def test_escape_codes_only_on_a_terminal_without_no_color(self):
        self.assertIn("\x1b[", self.start_line_on_a_terminal({"NO_COLOR": None}))
        self.assertNotIn("\x1b[", self.start_line_on_a_terminal({"NO_COLOR": "1"}))

    def test_log_redirected_to_a_file_holds_no_escape_codes(self):
        hub = Hub(env={"NO_COLOR": None})
        try:
            self.assertEqual(hub.stop(), 0)
            out = hub.output()
            self.assertEqual(len(log_lines(out, "tavrel 서버 시작")), 1, out)
            self.assertNotIn("\x1b", out)
        finally:
            hub.close()


if __name__ == "__main__":
    unittest.main()
