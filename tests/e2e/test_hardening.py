"""The hub against hostile input and a shared machine: request framing and Host, foreign browser pages, a tokenless
hub's owner among the users of the machine, a second hub on the same data folder, children that outlive a crash,
half-written sends, body memory, long upload names and the stop with open event streams, through the real binary."""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from client import EventStream, before_notice, call, send, wait_settled
from hub import (BINARY, Hub, SharedHubCase, fake_claude_env, json_lines, log_lines, run_on_free_port, running_pid,
                 status_kib, wait_for)
from test_attachments import file_part, upload
from test_hostile_connections import sockets
from test_startup import AUTO_RESUME_MARK, RESTART_NOTICE, messages, prepare_cut_answer, thread_row


def exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes; gives everything received and whether it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                return received, True
            except socket.timeout:
                return received, False
            if not chunk:
                return received, True
            received += chunk
        return received, False


def statuses(received):
    """The status codes of every answer head in the bytes (an answer's body runs straight into the next head)."""
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", received)]


class Framing(SharedHubCase):
    SMUGGLED = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def test_unsound_framing_or_host_is_refused_and_closes_the_connection(self):
        host = f"127.0.0.1:{self.hub.port}".encode()
        cases = [
            ("a coding that does not end in chunked",
             b"POST /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: xchunked\r\n\r\n"),
            ("chunked followed by another coding",
             b"POST /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked, identity\r\n\r\n"),
            ("two Host headers", b"GET /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nHost: evil.example\r\n\r\n"),
            ("no Host on HTTP/1.1", b"GET /api/threads HTTP/1.1\r\n\r\n"),
        ]
        for name, head in cases:
            with self.subTest(name):
                received, closed = exchange(self.hub.port, head + self.SMUGGLED)
                # One 400, and the request sent after it is never answered.
                self.assertEqual(statuses(received), [400], received)
                self.assertTrue(closed)

    def test_sound_requests_keep_the_connection(self):
        host = f"127.0.0.1:{self.hub.port}".encode()
        body = b'{"text":"\xec\x95\x88\xeb\x85\x95"}'
        chunked = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
        head = (b"POST /api/threads HTTP/1.1\r\nHost: " + host +
                b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        received, _ = exchange(self.hub.port, head + chunked + self.SMUGGLED.replace(b"HTTP/1.1\r\n",
                                                                                      b"HTTP/1.1\r\nConnection: close\r\n"))
        self.assertEqual(statuses(received), [200, 200], received)


class ForeignPages(SharedHubCase):
    """A tokenless hub and pages open in the owner's browser."""

    hub_settings = {"TAVREL_CORS_ORIGINS": "https://app.example"}

    def blobs(self):
        # The stored bodies: the store's own folders (incoming bodies, the notes of bodies awaiting their record)
        # left out.
        folder = os.path.join(self.hub.data_dir, "blobs")
        return sorted(n for n in os.listdir(folder) if not n.startswith(".")) if os.path.isdir(folder) else []

    def test_simple_requests_from_foreign_origins_are_refused_and_store_nothing(self):
        before = self.blobs()
        own = f"http://127.0.0.1:{self.hub.port}"
        for origin in ("https://evil.example", "null", "http://127.0.0.1:1"):
            with self.subTest(origin):
                status, _, body = upload(self.hub, "t-foreign", [file_part("a.txt", b"payload", "text/plain")],
                                         {"Origin": origin})
                self.assertEqual(status, 403, body)
                self.assertEqual(json.loads(body), {"error": "다른 출처의 페이지에서 온 요청은 받지 않아요"})
                status, _, _ = call(self.hub, "POST", "/api/threads/t-foreign/cancel", b"",
                                    {"Origin": origin, "Content-Type": "text/plain"})
                self.assertEqual(status, 403)
        self.assertEqual(self.blobs(), before)

        # Allowed origins, the hub's own page and callers without Origin are served.
        for headers in ({"Origin": "https://app.example"}, {"Origin": own}, {}):
            with self.subTest(str(headers)):
                status, _, body = upload(self.hub, "t-foreign", [file_part("a.txt", b"payload", "text/plain")],
                                         headers)
                self.assertEqual(status, 200, body)
        self.assertEqual(len(self.blobs()), len(before) + 3)

        # Health and preflights stay as they were.
        status, _, _ = call(self.hub, "GET", "/api/health", headers={"Origin": "https://evil.example"})
        self.assertEqual(status, 200)
        status, headers, _ = call(self.hub, "OPTIONS", "/api/threads/t/uploads",
                                  headers={"Origin": "https://evil.example", "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 200)
        self.assertIsNone(headers.get("Access-Control-Allow-Origin"))

    def test_a_refused_origin_is_logged_once_naming_the_setting(self):
        own = f"http://127.0.0.1:{self.hub.port}"
        for origin in ("https://logged.example", "https://app.example", own):
            for _ in range(2):
                call(self.hub, "OPTIONS", "/api/threads", headers={"Origin": origin, "Access-Control-Request-Method": "GET"})
                call(self.hub, "GET", "/api/health", headers={"Origin": origin})

        def said(origin):
            return [line for line in self.hub.output().splitlines() if f'origin="{origin}"' in line]

        lines = said("https://logged.example")
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(" INFO ", lines[0])
        self.assertIn('setting="TAVREL_CORS_ORIGINS"', lines[0])
        self.assertIn("TAVREL_CORS_ORIGINS 에 넣는다", lines[0])
        self.assertEqual(said("https://app.example"), [])
        self.assertEqual(said(own), [])

    def test_requests_relayed_by_a_local_proxy_are_not_the_owner(self):
        for header in ("Forwarded", "X-Forwarded-For"):
            with self.subTest(header):
                status, _, body = call(self.hub, "GET", "/api/threads", headers={header: "for=203.0.113.9"})
                self.assertEqual(status, 401, body)


NOBODY = 65534


def curl_status(url, method="GET", http2=False, headers=(), as_user=None):
    """The status of one request made by curl, as another user when as_user names a uid."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "--max-time", "20"]
    args.append("--http2-prior-knowledge" if http2 else "--http1.1")
    for header in headers:
        args += ["-H", header]
    if as_user is not None:
        args = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups"] + args
    proc = subprocess.run(args + [url], capture_output=True, timeout=60)
    return int(proc.stdout.decode() or "0")


# Writes `count` requests that make a thread to the port, each on a connection closed as soon as it is written.
CLOSE_AT_ONCE = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
body = b'{"text": "blind"}'
ask = (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
       f"Content-Length: {len(body)}\r\n\r\n").encode() + body
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(ask)
    s.close()
print("sent", count)
"""

# A client run as another user: sends a request's head (and no body) and prints the status line of the answer, or
# "none" when none came within the time.
HEAD_ONLY = r"""
import socket, sys
port, head = int(sys.argv[1]), sys.argv[2].encode()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(head)
try:
    answer = s.recv(4096)
except socket.timeout:
    answer = b""
print(answer.split(b"\r\n", 1)[0].decode() if answer else "none", flush=True)
"""


class OwnerIsTheHubsOwnUser(unittest.TestCase):
    """A tokenless hub on a shared machine: a loopback caller of another user is not its owner."""

    # A WebSocket upgrade of the terminal socket route; the guard answers before any upgrade.
    UPGRADE = ("Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
    REQUESTS = [
        # (what, method, path, http2, headers)
        ("list over HTTP/1.1", "GET", "/api/threads", False, ()),
        ("list over HTTP/2", "GET", "/api/threads", True, ()),
        ("terminal open", "POST", "/api/term", False, ("Content-Type: application/json",)),
        ("terminal socket", "GET", "/api/term/t-none/ws", False, UPGRADE),
    ]

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a client of another user needs the suite to run as root (setpriv)")
        if shutil.which("setpriv") is None or shutil.which("curl") is None:
            raise unittest.SkipTest("setpriv or curl is missing")
        # One hub on IPv4 loopback and one on the dual-stack wildcard (IPv6 loopback and IPv4-mapped callers).
        cls.v4 = Hub()
        try:
            cls.v6 = Hub(host="[::]")
        except Exception:
            cls.v4.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.v4.close()
        cls.v6.close()

    def addresses(self):
        return [("IPv4", f"http://127.0.0.1:{self.v4.port}"), ("IPv6", f"http://[::1]:{self.v6.port}"),
                ("IPv4-mapped", f"http://127.0.0.1:{self.v6.port}")]

    def test_another_user_gets_the_401_of_a_caller_without_a_token(self):
        for family, base in self.addresses():
            for what, method, path, http2, headers in self.REQUESTS:
                with self.subTest(family=family, request=what):
                    self.assertEqual(curl_status(base + path, method, http2, headers, as_user=NOBODY), 401)
                    # Health stays open to everyone.
                    self.assertEqual(curl_status(base + "/api/health", as_user=NOBODY), 200)

    def test_requests_another_user_closes_at_once_make_no_thread_on_a_busy_core(self):
        """400 blind POST /api/threads from uid 65534, each connection closed as soon as its request is written, while
        the hub shares its one core with a busy loop: by the time the hub asks the kernel, what is left of such an
        end is a time-wait entry that names uid 0 (root's, the hub's own here). None of them is the owner."""
        hub = self.v4
        self.assertEqual(hub.get("/api/threads")[0], 200)
        before = len(json.loads(hub.get("/api/threads")[2])["threads"])
        open_sockets = sockets(hub.proc.pid)
        tids = [int(t) for t in os.listdir(f"/proc/{hub.proc.pid}/task")]
        spread = os.sched_getaffinity(hub.proc.pid)
        core = min(spread)
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        try:
            for tid in tids:
                try:
                    os.sched_setaffinity(tid, {core})
                except OSError:
                    pass  # a thread that has ended
            done = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                   sys.executable, "-c", CLOSE_AT_ONCE, str(hub.port), "400"],
                                  capture_output=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            self.assertEqual(done.stdout.decode().strip(), "sent 400")
        finally:
            busy.kill()
            busy.wait()
            for tid in tids:
                try:
                    os.sched_setaffinity(tid, spread)
                except OSError:
                    pass
        # Every one of them has been read and answered once the hub has closed their sockets.
        wait_for(lambda: sockets(hub.proc.pid) <= open_sockets, what="the requests' connections closed")
        self.assertEqual(len(json.loads(hub.get("/api/threads")[2])["threads"]), before)
        # The same request from the owner (this process, root) makes its thread.
        status, _, body = call(hub, "POST", "/api/threads", {"text": "seen"})
        self.assertEqual(status, 200, body)
        self.assertEqual(len(json.loads(hub.get("/api/threads")[2])["threads"]), before + 1)

    def test_another_users_body_is_refused_from_its_head(self):
        # Heads that announce bodies the client never sends: the 401 comes without waiting for any of them.
        port = self.v4.port
        heads = [("a long body", "Content-Length: 67108864"), ("a chunked body", "Transfer-Encoding: chunked")]
        for path in ("/api/threads", "/api/threads/t-none/messages", "/api/fleet/call"):
            for what, framing in heads:
                with self.subTest(path=path, body=what):
                    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                            f"Content-Type: application/json\r\n{framing}\r\n\r\n")
                    proc = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                           sys.executable, "-c", HEAD_ONLY, str(port), head],
                                          capture_output=True, timeout=60)
                    self.assertEqual(proc.stdout.decode().strip(), "HTTP/1.1 401 Unauthorized", proc.stderr)

    def test_the_hubs_own_user_is_still_the_owner(self):
        # The terminal list stands in for the open, which would start a shell.
        own = [(w, "GET" if p == "/api/term" else m, p, h2, hs) for w, m, p, h2, hs in self.REQUESTS]
        for family, base in self.addresses():
            for what, method, path, http2, headers in own:
                with self.subTest(family=family, request=what):
                    self.assertNotEqual(curl_status(base + path, method, http2, headers), 401)
            with self.subTest(family=family, request="list answer"):
                self.assertEqual(curl_status(base + "/api/threads"), 200)
                self.assertEqual(curl_status(base + "/api/threads", http2=True), 200)


class OneHubPerDataFolder(unittest.TestCase):
    def test_a_second_hub_on_the_same_folder_stops_at_once_and_the_first_keeps_answering(self):
        first = Hub()
        try:
            started = time.monotonic()
            second = run_on_free_port([BINARY], first.data_dir)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(second.returncode, 1, second.stdout.decode()[-2000:])
            self.assertEqual(second.stderr.decode(),
                             f"Error: 데이터 폴더 {first.data_dir} 는 이미 다른 허브(pid {first.proc.pid})가 쓰고 있다\n")
            self.assertEqual(first.get("/api/health")[0], 200)
            thread_id = send(first, "아직 여기 있어요?")["thread"]["id"]
            self.assertEqual(wait_settled(first, thread_id)[-1]["delivery"], "done")
        finally:
            first.close()


class ChildrenOfACrashedHub(unittest.TestCase):
    def test_after_a_sigkill_no_child_survives_and_the_answer_is_resumed_once(self):
        with tempfile.TemporaryDirectory() as data:
            log = os.path.join(data, "fake-claude.jsonl")
            env = fake_claude_env(FAKE_CLAUDE_LOG=log, FAKE_CLAUDE_SLOW_S="10")
            first = Hub(env, data_dir=data)
            try:
                thread_id = send(first, "fake:slow 보고서를 길게 써 줘")["thread"]["id"]
                deadline = time.monotonic() + 20
                while not any(r["event"] == "start" for r in json_lines(log)) and time.monotonic() < deadline:
                    time.sleep(0.02)
                pids = [r["pid"] for r in json_lines(log) if r["event"] == "start"]
                self.assertEqual(len(pids), 1)
                self.assertTrue(running_pid(pids[0]))
                first.stop(signal.SIGKILL)
                # The engine program dies with the hub rather than finishing its answer beside the next run.
                deadline = time.monotonic() + 3
                while running_pid(pids[0]) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertFalse(running_pid(pids[0]))
            finally:
                first.close()

            second = Hub(env, data_dir=data)
            try:
                starts = lambda: [r["pid"] for r in json_lines(log) if r["event"] == "start"]
                deadline = time.monotonic() + 20
                while len(starts()) < 2 and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual([p for p in starts()[:1] if running_pid(p)], [])
                msgs = wait_settled(second, thread_id)
                self.assertEqual(len(starts()), 2)  # one program for the resumed answer, none left from the first run
                resumed = [m for m in msgs if m["author"] == "user" and m["text"].startswith(AUTO_RESUME_MARK)]
                self.assertEqual(len(resumed), 1, msgs)
                self.assertIsNotNone(before_notice(msgs[1]["text"], RESTART_NOTICE), msgs[1])
                self.assertEqual(msgs[1]["delivery"], "failed")
            finally:
                second.close()


class HalfWrittenSend(unittest.TestCase):
    def test_an_answer_left_streaming_in_a_thread_that_is_not_running_is_closed_at_start(self):
        with tempfile.TemporaryDirectory() as data:
            # What a kill between storing the answer and marking the thread running used to leave.
            prepare_cut_answer(data, thread_state="idle", answer="")
            hub = Hub(env={"TAVREL_AUTO_RESUME": "0"}, data_dir=data)
            try:
                self.assertEqual(hub.stop(), 0)
                out = hub.output()
                self.assertTrue(log_lines(out, "지난 실행에서 끊긴 답을 닫았다")[0].endswith("thread=1"), out)
            finally:
                hub.close()
            self.assertEqual(thread_row(data), ("failed", RESTART_NOTICE))
            # Nothing precedes the notice of an answer without text: no blank lines before it.
            self.assertEqual(messages(data)[1], ("agent", RESTART_NOTICE, "failed"))


class BodyBudget(SharedHubCase):
    BUDGET_MIB = 64
    # Every body now asks at its head whom it counts for, and on a hub without a token that is the owner check of
    # its connection (its socket's uid): what that check allocates and frees, the address sanitizer's quarantine
    # would keep resident. A small quarantine lets the peak show what the hub holds rather than what it freed.
    hub_settings = {"TAVREL_BODY_BUDGET_MB": str(BUDGET_MIB),
                    "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=8:thread_local_quarantine_size_kb=256"}

    def test_many_large_bodies_at_once_stay_within_the_budget_and_health_still_answers(self):
        connections, length, sent_part = 200, 20_000_000, 19_000_000
        before = status_kib(self.hub.proc.pid, "VmHWM")
        head = (f"POST /api/threads/t-budget/uploads HTTP/1.1\r\nHost: 127.0.0.1:{self.hub.port}\r\n"
                f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {length}\r\n\r\n").encode()
        chunk = b"x" * 1_000_000
        answers, socks, lock = [], [], threading.Lock()
        done = threading.Event()

        def one():
            received = b""
            try:
                sock = socket.create_connection(("127.0.0.1", self.hub.port), timeout=30)
            except OSError:
                return
            with lock:
                socks.append(sock)
            try:
                sock.sendall(head)
                # Send the body a piece at a time, looking for an answer between pieces: only a refused body is
                # answered, the others wait for the rest of theirs.
                sent = 0
                while sent < sent_part and not done.is_set():
                    if select.select([sock], [], [], 0)[0]:
                        break
                    sock.sendall(chunk)
                    sent += len(chunk)
                while not done.is_set() and not select.select([sock], [], [], 0.2)[0]:
                    pass
                if not done.is_set():
                    received = sock.recv(4096)
            except OSError:
                received = b"reset"
            with lock:
                answers.append(received)

        workers = [threading.Thread(target=one, daemon=True) for _ in range(connections)]
        for w in workers:
            w.start()
        try:
            deadline = time.monotonic() + 60
            healthy = 0
            while time.monotonic() < deadline:
                with lock:
                    if len(answers) >= connections - self.BUDGET_MIB // 20:
                        break
                status, _, _ = call(self.hub, "GET", "/api/health", timeout=10)
                healthy += status == 200
                time.sleep(0.2)
            self.assertGreater(healthy, 0)
            with lock:
                refused = [a for a in answers if a.startswith(b"HTTP/1.1 503")]
            # Only what fits the budget is taken in; every other body is refused instead of held.
            self.assertGreaterEqual(len(refused), connections - self.BUDGET_MIB // 20 - 5, answers[:3])
            grown_mib = (status_kib(self.hub.proc.pid, "VmHWM") - before) / 1024
            self.assertLess(grown_mib, self.BUDGET_MIB + 64, f"grew by {grown_mib:.0f} MiB")
            self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        finally:
            done.set()
            with lock:
                for sock in socks:
                    sock.close()
            for w in workers:
                w.join(timeout=10)


class LongUploadNames(SharedHubCase):
    def test_a_300_byte_hangul_name_uploads_and_downloads_under_its_whole_name(self):
        name = "가나다라마바사아자차" * 10  # 100 syllables, 300 bytes
        status, _, body = upload(self.hub, "t-long", [file_part(name + ".txt", "긴 이름".encode(), "text/plain")])
        self.assertEqual(status, 200, body)
        record = json.loads(body)["attachments"][0]
        self.assertEqual(record["file_name"], name + ".txt")
        self.assertLessEqual(len(record["stored_name"].encode()), 255)
        self.assertTrue(record["stored_name"].endswith(".txt"))
        status, headers, got = call(self.hub, "GET", f"/api/attachments/{record['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(got, "긴 이름".encode())
        self.assertIn(urllib.parse.quote(name + ".txt"), headers["Content-Disposition"])

    def test_a_failed_store_names_no_server_path(self):
        # The blobs folder replaced by a file: the write fails whoever runs the hub.
        blobs = os.path.join(self.hub.data_dir, "blobs")
        os.rename(blobs, blobs + ".moved")
        try:
            with open(blobs, "wb"):
                pass
            status, _, body = upload(self.hub, "t-fail", [file_part("a.txt", b"x", "text/plain")])
        finally:
            os.remove(blobs)
            os.rename(blobs + ".moved", blobs)
        self.assertEqual(status, 500, body)
        self.assertNotIn(self.hub.data_dir, body.decode())


class StopWithOpenEventStreams(unittest.TestCase):
    def test_the_stop_ends_open_event_streams_at_once(self):
        hub = Hub()
        try:
            streams = [EventStream(hub.base) for _ in range(3)]
            started = time.monotonic()
            hub.proc.send_signal(signal.SIGINT)
            hub.proc.wait(timeout=30)
            took = time.monotonic() - started
            self.assertEqual(hub.proc.returncode, 0)
            # Short of the 3 s the server's stop would wait for a stream it held on to, with room for a loaded machine.
            self.assertLess(took, 2.5, hub.output()[-2000:])
            for stream in streams:
                with self.assertRaises((EOFError, OSError)):
                    while True:
                        stream.next()
                stream.close()
        finally:
            hub.close()


if __name__ == "__main__":
    unittest.main()
