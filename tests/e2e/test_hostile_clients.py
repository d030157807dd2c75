"""Clients that try to tie the hub up, against the real binary: HTTP/2 uploads past the body budget, tokenless bodies
that trickle, WebSocket upgrades with long heads, fleet nodes that flood, stall or stay silent, terminal viewers that
stop reading, and Host values that only look like loopback. Every attack stays on loopback, bounded in count and
time; memory is read from /proc as the hub's peak resident size."""
import base64
import json
import os
import random
import re
import select
import shutil
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from client import call, call_json, raw_request
from hub import Hub, log_lines, status_kib, wait_for

TOKEN = "hostile-clients-hub-token-0123456789"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
MIB = 1 << 20
# How long an HTTP/1.1 body waits for room in the body budget before it is refused (the hub's own wait).
BUDGET_WAIT_S = 2.0
# How long a fleet line may stay without its hello: long enough that a loaded machine still tells a line closed
# at once from one closed at the hello time.
HELLO_MS = 2000
VECTORS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tokens",
                                        "vectors.json"))
# The hub's allocator keeps freed memory back for a while under the address sanitizer; a small quarantine lets
# the peak resident size show what the hub holds rather than what it freed.
SMALL_QUARANTINE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=8:thread_local_quarantine_size_kb=256"}


def vectors():
    with open(VECTORS, encoding="utf-8") as fh:
        return json.load(fh)


def identity_file(data_dir):
    v = vectors()
    with open(os.path.join(data_dir, "hub-identity.json"), "w", encoding="utf-8") as fh:
        json.dump({**v["issuer"], "pairing": {"tenant": "acme"}, "office": "강남점"}, fh)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_used(pid, window=1.0):
    """The CPU time the hub spends over the next `window` seconds."""
    before = cpu_seconds(pid)
    time.sleep(window)
    return cpu_seconds(pid) - before


# ---- a raw WebSocket client: exact frames, and the freedom not to read ----

class RawSocket:
    def __init__(self, port, path, headers=None, recv_buffer=None, first=b""):
        """`first`: bytes (frames) sent in the same write as the upgrade request, before its answer."""
        self.sock = socket.socket()
        if recv_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        head = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        self.sock.sendall((head + "\r\n").encode() + first)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
        self.pending = answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""

    @staticmethod
    def frame(opcode, payload, length=None):
        """A masked client frame (the mask is zero, so the payload goes as it is); `length` may claim more."""
        n = len(payload) if length is None else length
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        return head + b"\0\0\0\0" + payload

    def send(self, opcode, payload):
        self.sock.sendall(self.frame(opcode, payload))

    def send_text(self, value):
        self.send(0x1, json.dumps(value).encode())

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read(self, timeout=10):
        """The next frame (opcode, payload), or None when the hub closed the connection."""
        self.sock.settimeout(timeout)
        try:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            return b0 & 0x0F, self._take(n)
        except (EOFError, ConnectionResetError):
            return None

    def closed_within(self, seconds):
        """Reads frames until the hub closes the connection; the opcodes read, or None when it stayed open."""
        deadline = time.monotonic() + seconds
        seen = []
        while time.monotonic() < deadline:
            try:
                got = self.read(max(0.05, deadline - time.monotonic()))
            except socket.timeout:
                return None
            if got is None:
                return seen
            seen.append(got[0])
        return None

    def close(self):
        self.sock.close()


def hub_socket_state(hub_port, client_port):
    """The TCP state of the hub's side of a loopback connection, as /proc/net/tcp gives it ("01" established,
    "04" FIN_WAIT1 ...), or None once it is gone."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table, encoding="ascii") as fh:
            for line in fh.readlines()[1:]:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                if int(local.rsplit(":", 1)[1], 16) == hub_port and int(remote.rsplit(":", 1)[1], 16) == client_port:
                    return state
    return None


# A client's close codes and what the hub answers: the code when the protocol allows it, else 1002.
CLOSE_CODES = [(999, 1002), (1004, 1002), (1005, 1002), (1006, 1002), (1015, 1002), (2999, 1002), (3000, 3000),
               (4999, 4999), (5000, 1002), (65535, 1002)]


def close_answer(ws, code):
    """Sends a close frame with `code` and a reason; the code of the hub's close frame (frames before it skipped),
    or None when the hub sent none."""
    ws.send(0x8, struct.pack("!H", code) + b"bye")
    while True:
        got = ws.read()
        if got is None:
            return None
        if got[0] == 0x8:
            return struct.unpack("!H", got[1][:2])[0] if len(got[1]) >= 2 else None


def assert_cut_closes_end_their_sockets(case, open_socket):
    """A close frame cut after each of its bytes (its code's high byte 0x13, which only the next byte decides, and
    0x03), then the client's end of sending: each socket `open_socket` gives ends at once."""
    for high in (0x13, 0x03):
        frame = RawSocket.frame(0x8, bytes([high, 0x88]))
        for cut in range(1, len(frame)):
            with case.subTest(high=hex(high), cut=cut):
                ws = open_socket()
                try:
                    ws.sock.sendall(frame[:cut])
                    ws.sock.shutdown(socket.SHUT_WR)
                    case.assertIsNotNone(ws.closed_within(10), "the socket stayed open after the client's end")
                finally:
                    ws.close()


# ---- HTTP ----

class BodyBudget(unittest.TestCase):
    BUDGET_MB = 32

    @classmethod
    def setUpClass(cls):
        # The budget's debug lines say how many bodies hold room as each takes its first.
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN, "TAVREL_BODY_BUDGET_MB": str(cls.BUDGET_MB),
                       "TAVREL_LOG": "info,tavrel_server::adapters::http::budget_shares=debug", **SMALL_QUARANTINE})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    @unittest.skipIf(shutil.which("h2load") is None, "h2load (Debian's nghttp2-client) is not installed")
    def test_http2_uploads_past_the_budget_keep_memory_bounded(self):
        pid = self.hub.proc.pid
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        before = status_kib(pid, "VmRSS")
        # 3 connections x 50 streams, each announcing 20 MiB: far past the 32 MiB budget at once.
        output, health = self.h2load_cards(b"x" * (20 * MIB), requests=150, streams=50)
        self.assertTrue(health and {status for status, _ in health} == {200}, health)
        self.assertIn("status codes:", output)
        grown_mib = (status_kib(pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mib, self.BUDGET_MB + 64, output)
        self.assertIn("요청 본문을 받을 자리가 없어 거절했다", self.hub.output())

    @unittest.skipIf(shutil.which("h2load") is None, "h2load (Debian's nghttp2-client) is not installed")
    def test_costly_json_bodies_over_http2_keep_memory_within_the_budget(self):
        pid = self.hub.proc.pid
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        before = status_kib(pid, "VmRSS")
        # 8 MiB of text each, a few hundred MiB as values.
        output, health = self.h2load_cards(b"[" + b"0," * (4 * MIB) + b"0]", requests=48, streams=8)
        self.assertTrue(health and all(status == 200 and took < 2 for status, took in health), health)
        # Every stream is answered (refused: 503 for want of room, 413 for a reading that could never fit).
        self.assertIn("48 done, 0 succeeded", output)
        grown_mib = (status_kib(pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mib, self.BUDGET_MB + 64, output)
        self.assert_an_authorised_post_is_served("t4")

    def test_tokenless_trickling_bodies_do_not_stop_an_authorised_post(self):
        trickles = []
        try:
            for _ in range(11):  # 11 bodies announcing the whole budget, no credential
                s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
                s.sendall(f"POST /api/cards HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {self.BUDGET_MB * MIB // 11}\r\n\r\n[".encode())
                trickles.append(s)
            for s in trickles:  # each is refused at once, its body unread, and closed
                answer = read_to_close(s)
                self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:80])
                self.assertIn("토큰이 필요해요".encode(), answer)
            self.assert_an_authorised_post_is_served("t1")
        finally:
            for s in trickles:
                s.close()

    def test_tokenless_bodies_on_any_route_and_over_http2_take_no_room(self):
        # Half the budget each: the bodies sent to the terminal routes alone announce more than all of it, and so do
        # those sent where no body is taken.
        share = self.BUDGET_MB * MIB // 2
        held = []
        try:
            # HTTP/1.1: a terminal POST (its own gate), an unknown path, a GET (a route that takes no body).
            for head, status in [("POST /api/term", b"403"), ("POST /api/no-such-route", b"404"),
                                 ("GET /api/threads", b"401")]:
                s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
                s.sendall(f"{head} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {share}\r\n\r\n[".encode())
                held.append(s)
                answer = read_to_close(s)  # answered at once, its body unread, and closed
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), (head, answer[:80]))
            # HTTP/2: streams to the terminal route and to an unknown path, each announcing a share and sending a byte.
            h2 = RawH2(self.hub.port)
            held.append(h2.sock)
            streams = {h2.post(path, share): path for path in ["/api/term", "/api/term", "/api/no-such-route",
                                                                 "/api/no-such-route"]}
            answers = h2.answers(streams)
            for stream, path in streams.items():
                self.assertTrue(answers[stream]["answered"], (path, answers[stream]))
            self.assertIn("터미널".encode(), answers[min(streams)]["data"])
            self.assert_an_authorised_post_is_served("t2")
        finally:
            for s in held:
                s.close()

    def test_costly_json_bodies_keep_memory_within_the_budget(self):
        # Bodies that are small as bytes but large once read: every number of an array becomes a value of its own,
        # tens of bytes each, so a 26 MiB array would take more than a GiB. Eight at once with the hub token, to a
        # route whose record keeps a free value and to one that reads the whole body as one.
        pid = self.hub.proc.pid
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        before = status_kib(pid, "VmRSS")
        numbers = b"0," * (13 * MIB - 64) + b"0"
        bodies = [("/api/fleet/call", b'{"verb":"read","want":{"node":"x"},"wait_s":0,"args":[' + numbers + b"]}"),
                  ("/api/cards", b"[" + b"{}," * (8 * MIB) + b"{}]")]
        answers = []

        def post(path, body):
            head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
            try:
                status, _, text = raw_request("127.0.0.1", self.hub.port, head, body, timeout=120)
            except (AssertionError, OSError) as e:
                # A body refused for want of room is answered 503 and its connection closed while the rest still
                # comes: the close may reset the connection before the answer is read.
                status, text = None, str(e).encode()
            answers.append((path, status, text[:120]))

        senders = [threading.Thread(target=post, args=bodies[i % 2]) for i in range(8)]
        for t in senders:
            t.start()
        health = self.health_while(lambda: any(t.is_alive() for t in senders))
        for t in senders:
            t.join()
        # Each is refused: one whose reading could never fit the budget with 413, one that found no room for its
        # bytes with 503 (or the reset of its connection); the first to find room gets as far as its reading.
        self.assertEqual(len(answers), 8)
        for path, status, text in answers:
            self.assertIn(status, (413, 503, None), (path, text))
        self.assertIn(413, [status for _, status, _ in answers], answers)
        self.assertTrue(health and all(status == 200 and took < 2 for status, took in health), health)
        grown_mib = (status_kib(pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mib, self.BUDGET_MB + 64, answers)
        self.assert_an_authorised_post_is_served("t3")

    def test_a_view_grant_holding_bodies_leaves_room_for_the_owners_sends(self):
        # The lowest fleet grant opens ten calls that each announce a tenth of the budget and trickle above the rate
        # floor: it holds its share of the budget and no more, and the owner's sends are answered all along.
        status, grant = call_json(self.hub, "POST", "/api/fleet/grants",
                                  {"subject": "holder", "privilege": "view", "nodes": ["*"]}, AUTH)
        self.assertEqual(status, 200, grant)
        length = self.BUDGET_MB * MIB // 10
        refusals = self.hub.output().count("요청 본문을 받을 자리가 없어 거절했다")
        held, stop = [], threading.Event()
        try:
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
                s.sendall(f"POST /api/fleet/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {grant['token']}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n[".encode())
                held.append(s)

            def trickle():
                while not stop.wait(3):
                    for s in held:
                        try:
                            s.sendall(b"0," * (6 * 1024))
                        except OSError:
                            pass

            trickler = threading.Thread(target=trickle, daemon=True)
            trickler.start()
            for n in range(24):
                self.assert_an_authorised_post_is_served(f"held-{n}")
            status, thread = call_json(self.hub, "POST", "/api/threads", {"text": "자리 있나요"}, AUTH)
            self.assertEqual(status, 200, thread)
            # The grant's share holds eight of its bodies; the two past it found no room once their wait was over.
            wait_for(lambda: self.hub.output().count("요청 본문을 받을 자리가 없어 거절했다") >= refusals + 2,
                     timeout=10)
            answered = select.select(held, [], [], 1)[0]
            self.assertEqual(len(answered), 2)
            for s in answered:
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 503"))
            stop.set()
            trickler.join(timeout=10)
        finally:
            stop.set()
            for s in held:
                s.close()

    def test_bodies_that_all_grow_at_once_are_served_or_refused_in_turn(self):
        # Eight uploads of unknown length (chunked), each far less than the budget, sent at once: each holds room
        # as its body grows, so together they soon hold it all while each waits for more. The oldest are served in
        # turn; only the newest are refused.
        size = 8 * MIB
        boundary = "b"
        lead = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()

        def chunk(data):
            return f"{len(data):x}\r\n".encode() + data + b"\r\n"

        def all_eight_hold():
            """Whether eight bodies took their first room since the mark, and the hub said eight held room at once."""
            taken = log_lines(self.hub.output()[mark:], "요청 본문이 예산의 자리를 잡았다")
            most = max((int(re.search(r'bodies="(\d+)"', line).group(1)) for line in taken), default=0)
            return len(taken) >= 8 and most >= 8

        socks = []
        mark = len(self.hub.output())
        try:
            for n in range(8):
                s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=60)
                s.sendall(f"POST /api/threads/t-grow-{n}/uploads HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Authorization: Bearer {TOKEN}\r\n"
                          f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                          f"Transfer-Encoding: chunked\r\n\r\n".encode() + chunk(lead))
                socks.append(s)
            # All eight hold part of the room before any goes on.
            wait_for(all_eight_hold, timeout=30, what="all eight bodies holding room")
            held_at = time.monotonic()
            answers = [None] * len(socks)
            answered_at = [None] * len(socks)

            def rest(n, s):
                try:
                    for _ in range(size // MIB):
                        s.sendall(chunk(b"x" * MIB))
                    s.sendall(chunk(tail) + b"0\r\n\r\n")
                except OSError:
                    pass
                try:
                    answers[n] = read_to_close_or_answer(s)
                except OSError:
                    answers[n] = b"reset"
                answered_at[n] = time.monotonic()

            senders = [threading.Thread(target=rest, args=(n, s)) for n, s in enumerate(socks)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(timeout=120)
            served = [n for n, a in enumerate(answers) if a and a.startswith(b"HTTP/1.1 200")]
            refused = [n for n, a in enumerate(answers) if a is not None and not a.startswith(b"HTTP/1.1 200")]
            # The first served gives its room back as its answer goes out; the next in turn then takes it, unless
            # its own wait for room (the hub's 2 s) ran out first, as it may where storing 8 MiB takes longer (a
            # loaded machine): only then may the first be served alone.
            self.assertGreaterEqual(len(served), 1, answers)
            first_served_s = min(answered_at[n] for n in served) - held_at
            if first_served_s < BUDGET_WAIT_S - 0.5:
                self.assertGreaterEqual(len(served), 2, (first_served_s, answers))
            self.assertEqual(len(served) + len(refused), 8, answers)
            for a in answers:
                self.assertTrue(a.startswith((b"HTTP/1.1 200", b"HTTP/1.1 503")) or a in (b"", b"reset"), a[:80])
            self.assert_an_authorised_post_is_served("grow")
        finally:
            for s in socks:
                s.close()

    def health_while(self, busy):
        """Asks for the hub's health while busy() holds: the answers' statuses and how long each took."""
        health = []
        while busy():
            started = time.monotonic()
            health.append((call(self.hub, "GET", "/api/health", timeout=10)[0], time.monotonic() - started))
            time.sleep(0.1)
        return health

    def h2load_cards(self, content, requests, streams):
        """Posts `content` to /api/cards with the hub token from h2load over 3 connections of `streams` streams each,
        asking for the hub's health meanwhile: h2load's report and the health answers."""
        with tempfile.NamedTemporaryFile() as body:
            body.write(content)
            body.flush()
            load = subprocess.Popen(["h2load", "-n", str(requests), "-c", "3", "-m", str(streams), "-d", body.name,
                                     "-H", f"authorization: Bearer {TOKEN}", "-H", "content-type: application/json",
                                     f"http://127.0.0.1:{self.hub.port}/api/cards"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            health = self.health_while(lambda: load.poll() is None)
            return load.communicate(timeout=120)[0].decode(errors="replace"), health

    def assert_an_authorised_post_is_served(self, ref):
        """At once: no wait for room in the budget, no 503."""
        started = time.monotonic()
        status, body = call_json(self.hub, "POST", "/api/cards",
                                 {"source": "slack", "source_ref": ref, "title": "제목"}, AUTH)
        self.assertEqual(status, 200, body)
        self.assertLess(time.monotonic() - started, 2)


def read_to_close_or_answer(s):
    """What the server sends until it closes, or until one whole answer head is in."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    return answer


def read_to_close(s):
    answer = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return answer
        answer += chunk


class RawH2:
    """Just enough of an HTTP/2 client to open streams with a body announced and barely begun, and to see how each
    is answered: HEADERS and DATA seen, DATA bytes, and how it ended (END_STREAM or RST_STREAM)."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + self.frame(4, 0, 0, b""))
        self.next_id = 1
        self.buffer = b""

    @staticmethod
    def frame(kind, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    @staticmethod
    def literal(name, value):  # a literal field without indexing, new name, no Huffman coding (short texts)
        name, value = name.encode(), value.encode()
        return bytes([0, len(name)]) + name + bytes([len(value)]) + value

    def post(self, path, length):
        stream, self.next_id = self.next_id, self.next_id + 2
        block = b"".join(self.literal(n, v) for n, v in [
            (":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{self.port}"), (":path", path),
            ("content-type", "application/json"), ("content-length", str(length))])
        self.sock.sendall(self.frame(1, 4, stream, block) + self.frame(0, 0, stream, b"["))
        return stream

    def answers(self, streams, limit=10):
        seen = {s: {"answered": False, "data": b"", "ended": None} for s in streams}
        deadline = time.monotonic() + limit
        while any(v["ended"] is None for v in seen.values()) and time.monotonic() < deadline:
            while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    return seen
                self.buffer += chunk
            length = int.from_bytes(self.buffer[:3], "big")
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload, self.buffer = self.buffer[9:9 + length], self.buffer[9 + length:]
            if kind == 4 and not flags & 1:
                self.sock.sendall(self.frame(4, 1, 0, b""))  # SETTINGS: acknowledged
            if stream not in seen or seen[stream]["ended"]:
                continue
            if kind in (0, 1):
                seen[stream]["answered"] = True
                if kind == 0:
                    seen[stream]["data"] += payload
                if flags & 1:
                    seen[stream]["ended"] = "end_stream"
            elif kind == 3:
                seen[stream]["ended"] = "reset"
        return seen


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix, its first byte's other bits `first`."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def hpack_literal(name, value, indexed=False):
    """A literal field with a new name, no Huffman coding; with `indexed`, taken into the decoder's table."""
    name, value = name.encode(), value.encode()
    return (bytes([0x40 if indexed else 0]) + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value)


class HeaderBlocks(unittest.TestCase):
    """A header block small on the wire that names one large field of the decoding table over and over, hundreds of
    megabytes once decoded, from a caller that needs no credential to send it."""

    @classmethod
    def setUpClass(cls):
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def bomb(self):
        """Sends one such block on a connection of its own and reads until the hub closes it: the GOAWAY's error
        code, or None."""
        block = b"".join(hpack_literal(n, v) for n, v in [
            (":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/api/health")])
        block += hpack_literal("x-a", "v" * 4000, indexed=True) + b"\xbe" * 144_000  # index 62: the newest entry
        frames = b""
        kind = 1
        while block:
            piece, block = block[:16384], block[16384:]
            frames += RawH2.frame(kind, (4 if not block else 0) | (1 if kind == 1 else 0), 1, piece)
            kind = 9
        s = socket.create_connection(("127.0.0.1", self.hub.port), timeout=20)
        goaway, received = None, b""
        try:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + RawH2.frame(4, 0, 0, b""))
            try:
                s.sendall(frames)
            except OSError:
                pass  # the hub may close before the whole block is in
            while True:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                received += chunk
        finally:
            s.close()
        while len(received) >= 9:
            length = int.from_bytes(received[:3], "big")
            if received[3] == 7 and length >= 8:
                goaway = int.from_bytes(received[13:17], "big")
            received = received[9 + length:]
        return goaway

    def test_a_block_past_the_head_limit_ends_its_connection_after_little_work(self):
        pid = self.hub.proc.pid
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        blocks = 5
        before = cpu_seconds(pid)
        codes = [self.bomb() for _ in range(blocks)]
        used = cpu_seconds(pid) - before
        self.assertEqual(codes, [0xB] * blocks)  # GOAWAY with ENHANCE_YOUR_CALM
        # Decoding the whole block costs about 0.2 s of CPU; decoding to the head limit and closing, a few ms. The
        # bound leaves room for a loaded machine and the sanitizers.
        self.assertLess(used / blocks, 0.05, f"{used:.3f} s of CPU for {blocks} blocks")
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)


class LongSearchTerms(unittest.TestCase):
    """Search terms on a hub of twenty thousand messages: a term past its bound is refused at once, and terms at the
    bound, four at once, are answered with memory bounded while the owner is served."""
    MESSAGES = 20_000
    WORDS = ["오늘은", "일정을", "정리했어요", "회의", "자료를", "보내", "드릴게요", "확인", "부탁해요", "the", "build",
             "failed", "because", "of", "a", "missing", "header", "빌드가", "다시", "돌아가요", "테스트", "결과는",
             "좋아요", "내일", "제주도", "여행", "계획을", "세웠어요", "query", "index", "latency", "report"]

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        first = Hub(data_dir=cls.data.name)
        assert first.stop() == 0
        rng = random.Random(7)
        now = int(time.time() * 1000)
        with sqlite3.connect(os.path.join(cls.data.name, "chat.db")) as db:
            db.executemany("INSERT INTO threads (id, title, state, preview, updated_at_ms, message_count) "
                           "VALUES (?, ?, 'idle', '', ?, 100)", [(f"t-{t}", f"갈래 {t}", now) for t in range(200)])
            db.executemany("INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms) "
                           "VALUES (?, ?, 'agent', ?, 'done', ?)",
                           [(f"m-{n:06d}", f"t-{n % 200}", " ".join(rng.choice(cls.WORDS) for _ in range(28)), now + n)
                            for n in range(cls.MESSAGES)])
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN, **SMALL_QUARANTINE}, data_dir=cls.data.name)
        cls.rng = rng

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.data.cleanup()

    def term(self, chars):
        """A term of the corpus's own words, `chars` characters long: every piece of it is common."""
        words = []
        while len(" ".join(words)) < chars:
            words.append(self.rng.choice(self.WORDS))
        term = " ".join(words)[:chars]
        return term[:-1] + "x" if term.endswith(" ") else term

    def search(self, path, term, timeout=60):
        return call(self.hub, "GET", path + "?q=" + urllib.parse.quote(term), headers=AUTH, timeout=timeout)

    def test_a_term_past_its_bound_is_refused_at_once(self):
        for term in ["가" * 1001, "a" * 56_000]:  # the second about what a 64 KiB head holds
            for path in ["/api/search", "/api/threads/t-7/search"]:
                started = time.monotonic()
                status, _, body = self.search(path, term)
                self.assertEqual(status, 400, body[:200])
                self.assertEqual(json.loads(body), {"error": "검색어는 1000자까지 쓸 수 있어요"})
                self.assertLess(time.monotonic() - started, 2)

    def test_four_terms_at_the_bound_at_once_keep_memory_bounded_and_the_owner_served(self):
        pid = self.hub.proc.pid
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        before = status_kib(pid, "VmHWM")
        terms = [self.term(1000) for _ in range(4)]
        self.assertTrue(all(len(t) == 1000 for t in terms))
        # One that a message holds: its first 28 words.
        with sqlite3.connect(os.path.join(self.data.name, "chat.db")) as db:
            held = db.execute("SELECT text FROM messages WHERE id = 'm-012345'").fetchone()[0]
        answers = []

        def one(path, term):
            answers.append((path, term, self.search(path, term)))

        searches = [threading.Thread(target=one, args=("/api/search" if n % 2 == 0 else "/api/threads/t-7/search", t))
                    for n, t in enumerate(terms)]
        for t in searches:
            t.start()
        owner = []
        while any(t.is_alive() for t in searches):
            started = time.monotonic()
            owner.append((call(self.hub, "GET", "/api/threads?limit=1", headers=AUTH, timeout=30)[0],
                          time.monotonic() - started))
            time.sleep(0.05)
        for t in searches:
            t.join()
        for path, term, (status, _, body) in answers:
            self.assertEqual(status, 200, body[:200])
            self.assertEqual(json.loads(body), {"hits": []})
        self.assertTrue(all(status == 200 and took < 2 for status, took in owner), owner)
        grown_mib = (status_kib(pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mib, 48, f"grew by {grown_mib:.0f} MiB")
        # A long term a message holds is found, in all threads and in its own.
        for path in ["/api/search", "/api/threads/t-145/search"]:
            status, _, body = self.search(path, held)
            self.assertEqual(status, 200, body[:200])
            self.assertIn("m-012345", [h["message_id"] for h in json.loads(body)["hits"]])


class LoopbackHost(unittest.TestCase):
    """Without a hub token only the owner at this machine is served: a Host that merely starts like a loopback one
    is not loopback."""

    @classmethod
    def setUpClass(cls):
        cls.hub = Hub()

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def test_host_table(self):
        port = self.hub.port
        table = [
            (f"127.0.0.1:{port}", 200),
            (f"localhost:{port}", 200),
            ("[::1]", 200),
            ("127.0.0.1:80@evil.example", 401),
            (f"localhost:{port}@evil.example", 401),
            ("127.0.0.1:80:81", 401),
            ("127.0.0.1:", 401),
            ("127.0.0.1:99999", 401),
            ("[::1]:80@evil.example", 401),
            ("evil.example", 401),
            (f"127.0.0.1.evil.example:{port}", 401),
        ]
        for host, status in table:
            with self.subTest(host=host):
                got, _, _ = raw_request("127.0.0.1", port,
                                        f"GET /api/threads HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual(got, status)


# ---- the fleet line ----

class FleetNodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        cls.device = vectors()["tokens"]["device"]
        assert len(cls.device) == 4632
        with open(os.path.join(cls.data.name, "fleet-keys.json"), "w", encoding="utf-8") as fh:
            json.dump({"longhead": cls.device}, fh)
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN, "TAVREL_FLEET_HELLO_MS": str(HELLO_MS), "TAVREL_FLEET_WRITE_MS": "3000",
                       **SMALL_QUARANTINE}, data_dir=cls.data.name)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.data.cleanup()

    def line(self, headers=None, **kw):
        ws = RawSocket(self.hub.port, "/api/fleet/ws", headers or AUTH, **kw)
        self.assertEqual(ws.status, 101)
        return ws

    def assert_settles_idle(self):
        """Once an attack is over, the hub comes down to under half a core over a second within a few seconds: a
        loop left spinning never does, while work the attack left in flight (slower on a loaded machine) ends."""
        used = []
        for _ in range(5):
            used.append(cpu_used(self.hub.proc.pid))
            if used[-1] < 0.5:
                return
        self.fail(f"the hub kept busy after the attack: {used} CPU seconds per second")

    @staticmethod
    def error_frame(text):
        return 0x1, json.dumps({"error": text}, ensure_ascii=False, separators=(",", ":")).encode()

    def nodes(self):
        status, body = call_json(self.hub, "GET", "/api/fleet/nodes", headers=AUTH)
        self.assertEqual(status, 200, body)
        return {n["node"]: n for n in body["nodes"]}

    def test_a_device_token_and_many_cookies_open_the_line(self):
        cookies = "; ".join(f"c{i}={'v' * 90}" for i in range(44))  # about 4 KB
        self.assertGreater(len(cookies), 4000)
        for name, headers in [("longhead", {"Authorization": f"Bearer {self.device}"}),
                              ("cookied", {**AUTH, "Cookie": cookies})]:
            with self.subTest(name=name):
                ws = self.line(headers)
                try:
                    ws.send_text({"node": name, "os": "linux"})
                    self.assertTrue(wait_for(lambda: name in self.nodes() and self.nodes()[name]["reachable"]))
                finally:
                    ws.close()

    def test_a_long_head_with_its_hello_in_the_same_write_is_upgraded(self):
        # Heads around and far past the WebSocket stream's 1,536-byte buffer, each with the hello right behind it.
        for name, pad in [("pipe-short", 0), ("pipe-1500", 1500), ("pipe-8k", 8000)]:
            with self.subTest(name=name):
                hello = RawSocket.frame(0x1, json.dumps({"node": name, "os": "linux"}).encode())
                headers = {**AUTH, "Cookie": "c=" + "v" * pad} if pad else AUTH
                ws = self.line(headers, first=hello)
                try:
                    self.assertTrue(wait_for(lambda: name in self.nodes() and self.nodes()[name]["reachable"]))
                finally:
                    ws.close()

    def test_close_codes_the_protocol_forbids_are_answered_1002(self):
        for code, answer in CLOSE_CODES:
            for hello in (True, False):
                with self.subTest(code=code, hello=hello):
                    ws = self.line()
                    try:
                        name = f"close-{code}"
                        if hello:
                            ws.send_text({"node": name, "os": "linux"})
                            self.assertTrue(wait_for(lambda: name in self.nodes()))
                        # Before the Hello a close the protocol allows ends the line without a word, as any
                        # control frame there; a forbidden one is refused first.
                        expected = answer if hello or answer == 1002 else None
                        self.assertEqual(close_answer(ws, code), expected)
                    finally:
                        ws.close()

    def test_a_close_frame_cut_then_the_clients_end_ends_the_line(self):
        def open_line():
            ws = self.line()
            name = f"cut-{random.randrange(1 << 30)}"
            ws.send_text({"node": name, "os": "linux"})
            self.assertTrue(wait_for(lambda: name in self.nodes()))
            return ws
        assert_cut_closes_end_their_sockets(self, open_line)

    def test_frames_past_the_buffer_before_the_answer_get_the_documented_400(self):
        # A 4 KB head and 64 KB of frames in one write: most of them still on the socket when the hub answers.
        cookies = "; ".join(f"c{i}={'v' * 90}" for i in range(44))
        frames = RawSocket.frame(0x1, json.dumps({"node": "early", "os": "linux"}).encode())
        frames += b"".join(RawSocket.frame(0x1, b"x" * 1000) for _ in range(64))
        ws = RawSocket(self.hub.port, "/api/fleet/ws", {**AUTH, "Cookie": cookies}, first=frames)
        try:
            self.assertEqual(ws.status, 400)
            body = ws.pending
            while True:
                try:
                    chunk = ws.sock.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                body += chunk
            self.assertEqual(body, b"Too many bytes sent before the WebSocket handshake was answered")
        finally:
            ws.close()
        self.assertNotIn("early", self.nodes())

    def test_a_silent_line_is_closed_after_the_hello_time(self):
        started = time.monotonic()  # before the line opens, so that the hub's wait is within what is measured
        ws = self.line()
        try:
            self.assertEqual(ws.closed_within(10), [])
            self.assertGreaterEqual(time.monotonic() - started, HELLO_MS / 1000)
        finally:
            ws.close()

    def test_a_ping_before_the_hello_ends_the_line_at_once(self):
        started = time.monotonic()
        ws = self.line()
        try:
            ws.send(0x9, b"are you there")
            self.assertEqual(ws.closed_within(10), [])  # no pong, no frame at all
            # Well before the hello time (counted from before the line opened) would have closed it.
            self.assertLess(time.monotonic() - started, HELLO_MS / 1000 - 0.5)
        finally:
            ws.close()

    def test_a_huge_hello_is_cut_without_being_read(self):
        pid = self.hub.proc.pid
        before = status_kib(pid, "VmRSS")
        ws = self.line()
        try:
            # The hub refuses on the length the frame announces: 4 MiB of the claimed 62 are enough to see it.
            payload = b"{" + b" " * (4 * MIB)
            try:
                ws.sock.sendall(RawSocket.frame(0x1, payload, length=62 * MIB))
            except OSError:
                pass  # the hub closed while the frame was still coming: what this checks
            self.assertIsNotNone(ws.closed_within(5))
        finally:
            ws.close()
        self.assertLess((status_kib(pid, "VmHWM") - before) / 1024, 64)
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)
        self.assert_settles_idle()

    def test_frames_and_attributes_past_their_bytes_get_error_frames(self):
        ws = self.line()
        try:
            ws.send_text({"node": "heavy", "os": "linux"})
            wait_for(lambda: "heavy" in self.nodes())
            ws.send_text({"m": "beat", "taints": ["busy"], "pad": "p" * (2 * MIB)})
            self.assertEqual(ws.read(), self.error_frame("결과가 아닌 말은 1 MiB까지입니다"))
            # Three endpoints of 0.45 MiB each: the third would take the node past 1 MiB of attributes.
            for endpoint in (1, 2, 3):
                ws.send_text({"m": "attr", "endpoint": endpoint, "attrs": {"v": "v" * (460 * 1024)}})
            self.assertEqual(ws.read(), self.error_frame("속성은 노드 하나에 1 MiB까지입니다"))
            node = self.nodes()["heavy"]
            self.assertEqual(node["taints"], [])
            self.assertEqual([e["id"] for e in node["endpoints"]], [1, 2])
            status, _, body = call(self.hub, "GET", "/api/fleet/nodes", headers=AUTH)
            self.assertLess(len(body), 2 * MIB)
            # A message past the result frame's 32 MiB closes the line.
            try:
                ws.sock.sendall(RawSocket.frame(0x1, b"{" + b" " * MIB, length=40 * MIB))
            except OSError:
                pass
            self.assertIsNotNone(ws.closed_within(5))
        finally:
            ws.close()
        self.assert_settles_idle()

    def test_endpoint_floods_get_error_frames_and_leave_the_hub_idle(self):
        pid = self.hub.proc.pid
        before = status_kib(pid, "VmRSS")
        ws = self.line()
        try:
            ws.send_text({"node": "flood", "os": "linux"})
            wait_for(lambda: "flood" in self.nodes())
            # 300,000 ids take more than the 1 MiB a frame other than a result may carry; 50,000 fit in it.
            ws.send_text({"m": "endpoints", "endpoints": [{"id": i} for i in range(1, 300_001)]})
            self.assertEqual(ws.read(timeout=60), self.error_frame("결과가 아닌 말은 1 MiB까지입니다"))
            ws.send_text({"m": "endpoints", "endpoints": [{"id": i} for i in range(1, 50_001)]})
            self.assertEqual(ws.read(timeout=60), self.error_frame("엔드포인트는 1024개까지입니다"))
            # Descending ids, each new one before every other: the first 1024 are kept, the rest refused.
            frames = b"".join(RawSocket.frame(0x1, json.dumps({"m": "attr", "endpoint": e, "attrs": {"a": e}}).encode())
                              for e in range(5000, 0, -1))
            ws.sock.sendall(frames)
            errors = 0
            while errors < 5000 - 1024:
                got = ws.read()
                self.assertIsNotNone(got)
                self.assertIn("엔드포인트는 1024개까지입니다".encode(), got[1])
                errors += 1
            node = self.nodes()["flood"]
            self.assertEqual(len(node["endpoints"]), 1024)
            self.assertEqual(node["endpoints"][0]["id"], 3977)
            status, _, body = call(self.hub, "GET", "/api/fleet/nodes", headers=AUTH)
            self.assertLess(len(body), 2 * MIB)
            self.assert_settles_idle()
        finally:
            ws.close()
        # Reading the 300,000 ids takes memory for a moment; none of it is kept.
        self.assertLess((status_kib(pid, "VmHWM") - before) / 1024, 384)
        self.assertLess((status_kib(pid, "VmRSS") - before) / 1024, 96)

    def test_a_node_that_stops_reading_holds_a_bounded_queue_and_is_let_go(self):
        pid = self.hub.proc.pid
        ws = self.line(recv_buffer=64 * 1024)
        client_port = ws.sock.getsockname()[1]
        try:
            ws.send_text({"node": "deaf", "os": "linux"})
            wait_for(lambda: "deaf" in self.nodes())
            before = status_kib(pid, "VmRSS")
            args = {"blob": "b" * MIB}
            statuses = []

            def calls(n):
                for _ in range(n):
                    statuses.append(call_json(self.hub, "POST", "/api/fleet/call",
                                              {"verb": "read", "node": "deaf", "args": args, "timeout_s": 1, "wait_s": 0},
                                              AUTH)[0])

            # Once the line is let go, the calls left find no node at once.
            workers = [threading.Thread(target=calls, args=(50,)) for _ in range(6)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(120)
            self.assertEqual(len(statuses), 300)
            self.assertNotIn(200, statuses)
            # Past the queue's 32 MiB and the frames' copies, nothing of the 300 MiB of calls stays.
            self.assertLess((status_kib(pid, "VmHWM") - before) / 1024, 32 + 64)
            self.assert_settles_idle()
            # A write that made no progress for TAVREL_FLEET_WRITE_MS closed the line, and the node went down.
            wait_for(lambda: hub_socket_state(self.hub.port, client_port) != "01", timeout=10,
                     what="the hub to let the deaf line go")
            self.assertFalse(self.nodes()["deaf"]["reachable"])
            # What the sockets held when the line closed reaches the node; the ended calls' frames are not sent.
            ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MIB)
            received = 0
            while True:
                try:
                    got = ws.read(timeout=2)
                except (socket.timeout, OSError):
                    break
                if got is None:
                    break
                received += len(got[1])
            self.assertLess(received, 8 * MIB)
        finally:
            ws.close()


# ---- the terminal socket ----

class TerminalSockets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        identity_file(cls.data.name)
        cls.device = vectors()["tokens"]["device"]
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN, "SHELL": "/bin/sh"}, data_dir=cls.data.name)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.data.cleanup()

    def open_session(self):
        status, body = call_json(self.hub, "POST", "/api/term", {"kind": "shell", "cols": 80, "rows": 24}, AUTH)
        self.assertEqual(status, 201, body)
        return body["id"]

    def ticket(self, session_id):
        status, body = call_json(self.hub, "POST", f"/api/term/{session_id}/ticket", {}, AUTH)
        self.assertEqual(status, 200, body)
        return body["ticket"]

    def hello(self, ws):
        got = ws.read()
        self.assertIsNotNone(got)
        self.assertEqual(json.loads(got[1])["t"], "hello")

    def test_a_device_token_many_cookies_and_input_sent_with_the_head_open_the_socket(self):
        session = self.open_session()
        cookies = "; ".join(f"c{i}={'v' * 90}" for i in range(44))
        openings = [("device token", False, {"Authorization": f"Bearer {self.device}"}, b""),
                    ("many cookies", True, {"Cookie": cookies}, b""),
                    # Past the WebSocket stream's 1,536-byte buffer, the first input right behind it in the same write.
                    ("input with a long head", True, {"Cookie": "c=" + "v" * 1500}, RawSocket.frame(0x2, b"true\n"))]
        for name, ticketed, headers, first in openings:
            with self.subTest(name=name):
                query = f"?ticket={self.ticket(session)}" if ticketed else ""
                ws = RawSocket(self.hub.port, f"/api/term/{session}/ws{query}", headers, first=first)
                try:
                    self.assertEqual(ws.status, 101)
                    self.hello(ws)
                finally:
                    ws.close()
        call(self.hub, "DELETE", f"/api/term/{session}", headers=AUTH)

    def test_close_codes_the_protocol_forbids_are_answered_1002(self):
        session = self.open_session()
        try:
            for code, answer in CLOSE_CODES:
                with self.subTest(code=code):
                    ws = RawSocket(self.hub.port, f"/api/term/{session}/ws?ticket={self.ticket(session)}")
                    try:
                        self.assertEqual(ws.status, 101)
                        self.hello(ws)
                        self.assertEqual(close_answer(ws, code), answer)
                    finally:
                        ws.close()
        finally:
            call(self.hub, "DELETE", f"/api/term/{session}", headers=AUTH)

    def test_a_close_frame_cut_then_the_clients_end_ends_the_socket(self):
        session = self.open_session()
        try:
            def open_viewer():
                ws = RawSocket(self.hub.port, f"/api/term/{session}/ws?ticket={self.ticket(session)}")
                self.assertEqual(ws.status, 101)
                self.hello(ws)
                return ws
            assert_cut_closes_end_their_sockets(self, open_viewer)
        finally:
            call(self.hub, "DELETE", f"/api/term/{session}", headers=AUTH)

    def test_a_stalled_viewers_socket_is_closed_at_delete(self):
        session = self.open_session()
        ws = RawSocket(self.hub.port, f"/api/term/{session}/ws?ticket={self.ticket(session)}", recv_buffer=16 * 1024)
        try:
            self.assertEqual(ws.status, 101)
            client_port = ws.sock.getsockname()[1]
            ws.send(0x2, b"yes\n")  # endless output, and this viewer reads none of it
            # The hub's writes to this socket back up: its send queue stays full.
            time.sleep(1.0)
            self.assertEqual(hub_socket_state(self.hub.port, client_port), "01")
            status, _, _ = call(self.hub, "DELETE", f"/api/term/{session}", headers=AUTH)
            self.assertEqual(status, 204)
            # Closed by the hub within the second a closing write may take, although its client has not read a byte
            # (a loaded machine may add some; the write limit of an open session is 30 s).
            wait_for(lambda: hub_socket_state(self.hub.port, client_port) != "01", timeout=10)
        finally:
            ws.close()


if __name__ == "__main__":
    unittest.main()
