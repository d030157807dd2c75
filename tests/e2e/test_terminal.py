"""Terminals on the real binary: open, tickets, the terminal socket, the session-list stream, the switch, the owner
gate and the limits. The socket client is Debian's python3-websockets."""
import asyncio
import json
import os
import random
import signal
import socket
import sys
import time
import unittest

try:
    import websockets
except ImportError:  # a Python of its own beside Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

from client import EventStream, call, call_json
from hub import Hub, SharedHubCase, running_pid, wait_for

TOKEN = "terminal-test-hub-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
SHELL = {"kind": "shell", "cols": 80, "rows": 24}
PROTOCOL = "tavrel-term.v1"


def hub_settings(**extra):
    settings = {"TAVREL_TOKEN": TOKEN, "SHELL": "/bin/sh"}
    settings.update(extra)
    return settings


class Socket:
    """One viewer: text notices as dicts, binary output gathered."""

    def __init__(self, ws):
        self.ws = ws
        self.output = b""

    async def next_notice(self, timeout=10):
        while True:
            message = await asyncio.wait_for(self.ws.recv(), timeout)
            if isinstance(message, bytes):
                self.output += message
            else:
                return json.loads(message)

    async def until_output(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        notices = []
        while needle not in self.output:
            message = await asyncio.wait_for(self.ws.recv(), max(0.1, deadline - time.monotonic()))
            if isinstance(message, bytes):
                self.output += message
            else:
                notices.append(json.loads(message))
        return notices

    async def until_notice(self, kind, timeout=10):
        seen = []
        while True:
            notice = await self.next_notice(timeout)
            seen.append(notice)
            if notice.get("t") == kind:
                return seen


def open_session(hub, body=None, headers=AUTH):
    status, session = call_json(hub, "POST", "/api/term", body or SHELL, headers)
    assert status == 201, (status, session)
    return session


def ticket(hub, session_id):
    status, answer = call_json(hub, "POST", f"/api/term/{session_id}/ticket", headers=AUTH)
    assert status == 200, (status, answer)
    return answer["ticket"]


def sessions(hub):
    status, listed = call_json(hub, "GET", "/api/term", headers=AUTH)
    assert status == 200
    return {s["id"]: s for s in listed}


async def connect(hub, session_id, query, receive_buffer=None):
    """A viewer socket; with receive_buffer, its TCP receive buffer is held to that many bytes (no autotuning), so a
    viewer that stops reading holds the hub's writes up at once."""
    url = f"ws://127.0.0.1:{hub.port}/api/term/{session_id}/ws?{query}"
    sock = None
    if receive_buffer:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.connect(("127.0.0.1", hub.port))
    return await websockets.connect(url, subprotocols=[PROTOCOL], max_size=None, ping_interval=None, sock=sock)


async def attach(hub, session_id):
    """A viewer of the session through a fresh ticket, past its hello."""
    viewer = Socket(await connect(hub, session_id, f"ticket={ticket(hub, session_id)}"))
    await viewer.next_notice()
    return viewer


class TerminalSockets(SharedHubCase):
    hub_settings = hub_settings()

    def tearDown(self):
        for session_id in sessions(self.hub):
            call(self.hub, "DELETE", f"/api/term/{session_id}", headers=AUTH)

    def test_echo_resize_replay_and_close(self):
        session = open_session(self.hub)
        self.assertEqual((session["state"], session["title"], session["viewers"]), ("detached", "터미널", 0))

        async def scenario():
            ws = await connect(self.hub, session["id"], f"ticket={ticket(self.hub, session['id'])}&cols=90&rows=20")
            self.assertEqual(ws.subprotocol, PROTOCOL)
            viewer = Socket(ws)
            hello = await viewer.next_notice()
            self.assertEqual(hello["t"], "hello")
            self.assertEqual((hello["v"], hello["state"], hello["cols"], hello["rows"]), (PROTOCOL, "running", 90, 20))
            self.assertEqual(hello["start"], 0)
            await ws.send(b"echo h''i\n")
            await viewer.until_output(b"hi\r\n")
            await ws.send(json.dumps({"t": "resize", "cols": 100, "rows": 30}))
            self.assertIn({"cols": 100, "rows": 30, "t": "size"}, await viewer.until_notice("size"))
            await ws.send(b"stty size\n")
            await viewer.until_output(b"30 100")
            self.assertEqual(sessions(self.hub)[session["id"]]["state"], "running")
            end = len(viewer.output)
            await ws.close()

            # Over 2 MiB more output pushes the start out of the ring: a reattach from 0 hears of the gap.
            ws = await connect(self.hub, session["id"], f"ticket={ticket(self.hub, session['id'])}&since={end}")
            viewer = Socket(ws)
            hello = await viewer.next_notice()
            self.assertEqual(hello["start"], end)
            self.assertGreaterEqual(hello["offset"], end)
            await ws.send(b"head -c 3000000 /dev/zero | tr '\\0' a; echo; echo do''ne\n")
            await viewer.until_output(b"done\r\n", timeout=60)
            await ws.close()
            ws = await connect(self.hub, session["id"], f"ticket={ticket(self.hub, session['id'])}&since=0")
            viewer = Socket(ws)
            hello = await viewer.next_notice()
            gap = await viewer.next_notice()
            self.assertEqual(hello["start"], hello["offset"] - 2 * 1024 * 1024)
            self.assertEqual(gap, {"from": 0, "t": "gap", "to": hello["start"]})
            await viewer.until_output(b"done\r\n")
            self.assertGreaterEqual(len(viewer.output), 2 * 1024 * 1024)

            status, _, _ = call(self.hub, "DELETE", f"/api/term/{session['id']}", headers=AUTH)
            self.assertEqual(status, 204)
            await viewer.until_notice("closed")
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual((ws.close_code, ws.close_reason), (1000, "닫힘"))

        asyncio.run(scenario())
        self.assertNotIn(session["id"], sessions(self.hub))

    def test_exit_code_and_ended_input(self):
        session = open_session(self.hub)

        async def scenario():
            viewer = await attach(self.hub, session["id"])
            ws = viewer.ws
            await ws.send(b"exit 7\n")
            self.assertIn({"code": 7, "t": "exit"}, await viewer.until_notice("exit"))
            for _ in range(3):
                await ws.send(b"x")
            for _ in range(3):
                self.assertEqual(await viewer.next_notice(), {"t": "ended"})
            await ws.close()

        asyncio.run(scenario())
        listed = sessions(self.hub)[session["id"]]
        self.assertEqual((listed["state"], listed["exit_code"]), ("exited", 7))

    def test_input_past_the_limit_closes_with_its_reason(self):
        session = open_session(self.hub)

        def resize_of(size, cols=100, rows=30):
            """A resize request padded to exactly `size` bytes."""
            bare = json.dumps({"cols": cols, "pad": "", "rows": rows, "t": "resize"})
            return json.dumps({"cols": cols, "pad": "x" * (size - len(bare)), "rows": rows, "t": "resize"})

        async def scenario():
            # Text or binary, a message past 64 KiB ends the socket.
            for message in (b"#" * 65_536 + b"\n", b"#" * 199_999 + b"\n", b"#" * 999_999 + b"\n",
                            resize_of(65_537), resize_of(1_048_576)):
                viewer = await attach(self.hub, session["id"])
                ws = viewer.ws
                await ws.send(message)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), 10)
                self.assertEqual((ws.close_code, ws.close_reason), (1009, "입력이 64KiB 를 넘어요"),
                                 (type(message), len(message)))
            viewer = await attach(self.hub, session["id"])
            ws = viewer.ws
            # Exactly the limit, taken: a resize request, and one comment line (a canonical terminal keeps its first
            # 4095 bytes and the end).
            await ws.send(resize_of(65_536, cols=101, rows=31))
            self.assertIn({"cols": 101, "rows": 31, "t": "size"}, await viewer.until_notice("size"))
            await ws.send(b"#" * 65_535 + b"\n")
            await ws.send(b"echo at''limit\n")
            await viewer.until_output(b"atlimit")
            await ws.close()

        asyncio.run(scenario())

    def test_tickets_are_spent_and_bound_to_their_session(self):
        first = open_session(self.hub)
        second = open_session(self.hub)

        async def refused(session_id, query):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                await connect(self.hub, session_id, query)
            return caught.exception.status_code

        async def scenario():
            spent = ticket(self.hub, first["id"])
            ws = await connect(self.hub, first["id"], f"ticket={spent}")
            await ws.close()
            self.assertEqual(await refused(first["id"], f"ticket={spent}"), 403)
            # A ticket is spent by its first presentation, whatever comes of it: presented for another session, or
            # refused by the attach (a since past the output, a closed session), it opens nothing afterwards.
            gone = open_session(self.hub)
            cases = [  # name, ticket, the session it names, presented at, more of the query, first answer
                ("another session", ticket(self.hub, first["id"]), first["id"], second["id"], "", 403),
                ("a since past the output", ticket(self.hub, first["id"]), first["id"], first["id"],
                 "&since=999999", 400),
                ("a closed session", ticket(self.hub, gone["id"]), gone["id"], gone["id"], "", 410),
            ]
            self.assertEqual(call(self.hub, "DELETE", f"/api/term/{gone['id']}", headers=AUTH)[0], 204)
            for name, presented, issued_for, presented_at, more, status in cases:
                with self.subTest(name):
                    self.assertEqual(await refused(presented_at, f"ticket={presented}{more}"), status)
                    self.assertEqual(await refused(issued_for, f"ticket={presented}"), 403)
            self.assertEqual(await refused(first["id"], "ticket=0123"), 403)
            # The owner's own key needs no ticket.
            ws = await websockets.connect(f"ws://127.0.0.1:{self.hub.port}/api/term/{first['id']}/ws",
                                          extra_headers=AUTH, ping_interval=None)
            self.assertIsNone(ws.subprotocol)  # none offered, none named
            await ws.close()

        asyncio.run(scenario())
        self.assertIn("터미널: 입장권 없음", self.hub.output())

    def test_a_viewer_that_pauses_reading_keeps_its_socket_and_hears_of_the_gap(self):
        session = open_session(self.hub)

        async def scenario():
            ws = await connect(self.hub, session["id"], f"ticket={ticket(self.hub, session['id'])}",
                               receive_buffer=65536)
            hello = json.loads(await ws.recv())
            position = hello["start"]  # the output offset of the next byte, while no gap has come
            tail = b""

            async def take(message):
                nonlocal position, tail
                if isinstance(message, bytes):
                    position += len(message)
                    tail = (tail + message)[-256:]
                    return None
                return json.loads(message)

            await ws.send(b"yes pa''used\n")
            while b"paused\r\n" not in tail:
                await take(await asyncio.wait_for(ws.recv(), 20))
            # The viewer stops reading while the output goes on far past what the session keeps (2 MiB) and what the
            # sockets between hold, and for longer than the second in which a paused viewer used to be cut.
            ws.transport.pause_reading()
            paused_at, output_at_pause = time.monotonic(), sessions(self.hub)[session["id"]]["bytes"]
            await wait_async(lambda: time.monotonic() - paused_at > 1.5
                             and sessions(self.hub)[session["id"]]["bytes"] - output_at_pause > 24 * 1024 * 1024,
                             timeout=60)
            ws.transport.resume_reading()
            gap, last = None, 0
            while gap is None:
                message = await asyncio.wait_for(ws.recv(), 20)
                notice = await take(message)
                last = len(message) if isinstance(message, bytes) else last
                if notice and notice.get("t") == "gap":
                    gap = notice
            # The binary message before the notice ends with the bytes from `to` on: the viewer has had everything up
            # to `from`, and some of that message's bytes (at most all of them) lie past the gap.
            self.assertLess(gap["from"], gap["to"])
            self.assertTrue(0 < position - gap["from"] <= last, (position, gap, last))
            # The same socket goes on: the output stops at Ctrl-C and the shell answers.
            await ws.send(b"\x03")
            await ws.send(b"echo do''ne\n")
            while b"done\r\n" not in tail:
                await take(await asyncio.wait_for(ws.recv(), 20))
            await ws.close()

        asyncio.run(scenario())
        self.assertGreater(sessions(self.hub)[session["id"]]["lagged"], 0)

    def test_dropped_handshake_leaves_the_session_detached(self):
        session = open_session(self.hub)
        head = (f"GET /api/term/{session['id']}/ws?ticket={ticket(self.hub, session['id'])} HTTP/1.1\r\n"
                f"Host: 127.0.0.1:{self.hub.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.hub.port)) as s:
            s.sendall(head.encode())
        self.assertTrue(wait_for(lambda: sessions(self.hub)[session["id"]]["viewers"] == 0
                                 and sessions(self.hub)[session["id"]]["state"] == "detached"))

    def test_events_follow_every_change(self):
        stream = EventStream(self.hub.base, path=f"/api/term/events?token={TOKEN}")
        try:
            name, data, _ = stream.next()
            self.assertEqual((name, json.loads(data)), ("terms", []))
            session = open_session(self.hub)
            name, data, _ = stream.next()
            self.assertEqual([s["id"] for s in json.loads(data)], [session["id"]])
            call(self.hub, "PATCH", f"/api/term/{session['id']}", {"title": "빌드"}, AUTH)
            self.assertEqual(json.loads(stream.next()[1])[0]["title"], "빌드")
            call(self.hub, "DELETE", f"/api/term/{session['id']}", headers=AUTH)
            self.assertEqual(json.loads(stream.next()[1]), [])
        finally:
            stream.close()

    def test_owner_gate(self):
        self.assertEqual(call_json(self.hub, "GET", "/api/term"),
                         (403, {"error": "터미널은 주인 기기 열쇠로만 열 수 있어요"}))
        tunnel = dict(AUTH, **{"cf-connecting-ip": "203.0.113.5"})
        self.assertEqual(call_json(self.hub, "POST", "/api/term", SHELL, tunnel)[0], 403)
        # The refusal's line is written off the loop, just after the answer.
        wait_for(lambda: "터미널: 주인 열쇠가 아님" in self.hub.output(), what="the refusal's log line")


# How long after SIGINT or SIGTERM a hub with a grace of 0 must be gone.
EXIT_LIMIT_S = 5.0


def sleeps(arg):
    """The running `sleep ARG` processes: (pid, session id)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as fh:
                argv = fh.read().split(b"\0")
            with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if len(argv) >= 2 and os.path.basename(argv[0]) == b"sleep" and argv[1] == arg.encode() \
                and fields[0] not in ("Z", "X"):
            found.append((int(name), int(fields[3])))
    return found


async def wait_async(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        await asyncio.sleep(0.02)


class TerminalEnds(unittest.TestCase):
    """A terminal whose programs do not let go (a process that left the shell's session but holds the terminal, a
    program that reads none of a paste, a flood of Ctrl-Z) neither holds a DELETE nor the hub's stop."""

    def setUp(self):
        self.hub = Hub(hub_settings(TAVREL_SHUTDOWN_GRACE_MS="0"))
        self.arg = str(random.randint(200000, 999999))

    def tearDown(self):
        self.hub.close()
        for pid, _ in sleeps(self.arg):
            os.kill(pid, signal.SIGKILL)

    def stopped_within_bound(self, sig):
        at = time.monotonic()
        self.hub.proc.send_signal(sig)
        try:
            self.hub.proc.wait(30)
        except Exception:  # noqa: BLE001 - a hub that hangs is the failure
            self.hub.proc.kill()
            self.hub.proc.wait()
            self.fail("the hub did not stop: " + self.hub.output()[-3000:])
        out = self.hub.output()
        self.assertEqual(self.hub.proc.returncode, 0, out[-3000:])
        self.assertLess(time.monotonic() - at, EXIT_LIMIT_S, out[-3000:])
        self.assertNotIn("끝나지 않은 터미널 스레드", out)
        for fault in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(fault, out)
        self.assertTrue(wait_for(lambda: not sleeps(self.arg), 2), sleeps(self.arg))

    def test_a_process_that_left_the_session_but_holds_the_terminal_ends_with_the_hub(self):
        session = open_session(self.hub)

        async def scenario():
            viewer = await attach(self.hub, session["id"])
            ws = viewer.ws
            await ws.send(f"setsid sleep {self.arg} &\n".encode())
            # Out of the shell's session before the shell goes (its end would hang up its own session).
            await wait_async(lambda: any(pid == sid for pid, sid in sleeps(self.arg)))
            await ws.send(b"exit\n")
            await viewer.until_notice("exit")
            await ws.close()

        asyncio.run(scenario())
        self.assertEqual(sessions(self.hub)[session["id"]]["state"], "exited")
        self.assertTrue(sleeps(self.arg))  # it holds the terminal on
        self.stopped_within_bound(signal.SIGINT)

    def test_the_stop_closes_an_attached_viewer_at_once_as_the_hub_going_away(self):
        session = open_session(self.hub)

        async def scenario():
            viewer = await attach(self.hub, session["id"])
            ws = viewer.ws
            await ws.send(b"echo re''ady\n")
            await viewer.until_output(b"ready\r\n")
            at = time.monotonic()
            self.hub.proc.send_signal(signal.SIGINT)
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), 20)
            closed_after = time.monotonic() - at
            self.assertEqual((ws.close_code, ws.close_reason), (1001, "허브가 내려가요"))
            return at, closed_after

        at, closed_after = asyncio.run(scenario())
        self.hub.proc.wait(30)
        stopped_after = time.monotonic() - at
        out = self.hub.output()
        self.assertEqual(self.hub.proc.returncode, 0, out[-3000:])
        # Well inside the server's 3 s stop limit, which an open terminal socket used to take in full.
        self.assertLess(closed_after, 2.0, out[-3000:])
        self.assertLess(stopped_after, 2.5, out[-3000:])

    def check_delete_ends_a_blocked_session(self, sends):
        session = open_session(self.hub)

        async def scenario():
            viewer = await attach(self.hub, session["id"])
            ws = viewer.ws
            await ws.send(f"sleep {self.arg}\n".encode())
            await wait_async(lambda: sleeps(self.arg))
            for block in sends:
                await ws.send(block)
            await asyncio.sleep(0.3)  # the writer is now stuck on the program
            at = time.monotonic()
            status, _, _ = call(self.hub, "DELETE", f"/api/term/{session['id']}", headers=AUTH)
            self.assertEqual(status // 100, 2)
            self.assertLess(time.monotonic() - at, 1.0)
            await ws.close()

        asyncio.run(scenario())
        self.assertNotIn(session["id"], sessions(self.hub))
        self.assertTrue(wait_for(lambda: not sleeps(self.arg), 2))
        self.stopped_within_bound(signal.SIGTERM)

    def test_a_paste_the_program_never_reads_does_not_hold_the_session(self):
        self.check_delete_ends_a_blocked_session([b"x" * 65536] * 8)

    def test_a_flood_of_ctrl_z_does_not_hold_the_session(self):
        self.check_delete_ends_a_blocked_session([b"\x1a" * 65536])


class LiveLimit(SharedHubCase):
    hub_settings = hub_settings()

    def test_ninth_open_is_refused(self):
        for _ in range(8):
            open_session(self.hub)
        self.assertEqual(call_json(self.hub, "POST", "/api/term", SHELL, AUTH),
                         (429, {"error": "터미널이 너무 많아요. 하나를 닫고 다시 열어 주세요"}))
        for session_id in sessions(self.hub):
            call(self.hub, "DELETE", f"/api/term/{session_id}", headers=AUTH)


class SwitchedOff(SharedHubCase):
    hub_settings = hub_settings(TAVREL_TERMINAL=" 0 ")

    def test_every_route_answers_404(self):
        for method, path in [("GET", "/api/term"), ("POST", "/api/term"), ("POST", "/api/term/x/ticket"),
                             ("GET", "/api/term/events")]:
            with self.subTest(path=path):
                status, body = call_json(self.hub, method, path, SHELL if method == "POST" else None, AUTH)
                self.assertEqual((status, body), (404, {"error": "이 허브는 터미널을 꺼 두었습니다(kel hub term on)"}))


class TokenlessHub(SharedHubCase):
    """Without a hub token only the owner at this machine opens a shell."""

    hub_settings = {"SHELL": "/bin/sh"}
    hub_host = "0.0.0.0"

    def test_loopback_owner_opens_and_others_do_not(self):
        session = open_session(self.hub, headers={})
        call(self.hub, "DELETE", f"/api/term/{session['id']}")
        self.assertEqual(call(self.hub, "POST", "/api/term", SHELL, {"cf-connecting-ip": "203.0.113.5"})[0], 401)
        address = outward_address()
        if address is None:
            self.skipTest("this machine has no address besides loopback")
        import http.client
        conn = http.client.HTTPConnection(address, self.hub.port, timeout=10)
        try:
            conn.request("POST", "/api/term", body=json.dumps(SHELL), headers={"Content-Type": "application/json",
                                                                              "Host": f"127.0.0.1:{self.hub.port}"})
            self.assertNotEqual(conn.getresponse().status, 201)
        finally:
            conn.close()
        self.assertEqual(sessions_tokenless(self.hub), [])


def sessions_tokenless(hub):
    return call_json(hub, "GET", "/api/term")[1]


def outward_address():
    """An address of this machine that is not loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


if __name__ == "__main__":
    unittest.main()
