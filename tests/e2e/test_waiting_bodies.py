"""Bodies that wait for the body budget, streams whose callers leave at once, and bodies past the limit, against the
real binary: thousands of chunked bodies of one device token whose chunk-size line never ends, beside the owner's
plain requests, then a stop; event streams reset right after their request while events flow, then a stop; a body
past the limit written whole before its client reads. Everything stays on loopback (other peers are other 127.x
addresses) and is bounded in count and time."""
import os
import random
import resource
import select
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest

from client import call, send, wait_settled
from hub import Hub, RoomForSockets, log_lines, wait_for
from test_hostile_clients import BUDGET_WAIT_S, SMALL_QUARANTINE, identity_file, vectors
from test_hostile_connections import Prober, sockets

TOKEN = "waiting-bodies-hub-token-0123456789"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
MIB = 1 << 20
# How long the owner's plain requests may take while the bodies wait.
OWNER_S = 1.0
# How long the owner keeps asking once every body is in and waits.
HELD_WINDOW_S = 3.0
# The waiting bodies: at least this many, as the open-file room allows.
BODIES = 4000
# The connections one loopback address and user may hold (the hub's default cap per caller).
PER_ADDRESS = 1024


def stopped_within(hub):
    """Stops the hub with SIGINT; its exit status and the seconds the stop took."""
    started = time.monotonic()
    hub.proc.send_signal(signal.SIGINT)
    status = hub.proc.wait(60)
    return status, time.monotonic() - started


class WaitingBodies(RoomForSockets):
    def test_thousands_of_waiting_bodies_of_a_device_token_leave_the_owner_answered(self):
        room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 512
        count = min(BODIES, room)
        self.assertGreater(count, 2 * 64, "no open-file room for the bodies")
        device = vectors()["tokens"]["device"]
        head = (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {device}\r\n"
                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1").encode()  # never ended
        with tempfile.TemporaryDirectory() as data:
            identity_file(data)
            hub = Hub({"TAVREL_TOKEN": TOKEN, **SMALL_QUARANTINE}, data_dir=data)
            bodies, sent_at = [], {}
            try:
                baseline = sockets(hub.proc.pid)
                # The owner asks from the first body on. While thousands of connections are being opened, an owner's
                # new connection waits its turn in the kernel's accept queue behind those queued before it (the
                # accept burst of bench/README.md): it must be answered then, and within OWNER_S once the bodies are
                # in and wait.
                probe = Prober(hub, period=0.1, headers=AUTH)
                probe.start()
                addresses = (count + PER_ADDRESS - 1) // PER_ADDRESS + 1
                # The bodies past the device's share are refused at once, each before a wait for room could have run
                # out; the few its share holds go on waiting for their bytes. Answers are looked for as the bodies
                # are sent, so that each refusal's time is its own.
                refused, answered_in, by_fd = {}, [], {}
                poller = select.poll()

                def collect(wait_ms):
                    for fd, _ in poller.poll(wait_ms):
                        try:
                            got = by_fd[fd].recv(256)
                        except OSError:
                            got = b""
                        poller.unregister(fd)
                        refused[fd] = got
                        answered_in.append(time.monotonic() - sent_at[fd])

                for i in range(count):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    bodies.append(s)
                    s.bind((f"127.0.0.{2 + i % addresses}", 0))
                    s.settimeout(10)
                    s.connect(("127.0.0.1", hub.port))
                    s.sendall(head)
                    s.setblocking(False)
                    sent_at[s.fileno()] = time.monotonic()
                    by_fd[s.fileno()] = s
                    poller.register(s.fileno(), select.POLLIN)
                    if i % 32 == 31:
                        collect(0)
                until = time.monotonic() + 30
                while len(refused) < count - 64 and time.monotonic() < until:
                    collect(200)
                # Every body past the share has been taken in, read and refused: from here the bodies only wait.
                # The owner's requests are held to their bound for a window of their own while they do.
                taken_in = time.monotonic()
                # The owner keeps asking while the hub drains the refused connections (nothing more comes on them)
                # and closes them, and the bodies the share holds go on waiting.
                held_count = count - len(refused)
                wait_for(lambda: sockets(hub.proc.pid) <= baseline + held_count + 8, timeout=60,
                         what="the refused bodies' connections closed")
                while time.monotonic() < taken_in + HELD_WINDOW_S:
                    time.sleep(0.1)
                timed = list(zip(probe.asked_at, probe.finish()))
                times = [took for at, took in timed if at >= taken_in]
                burst = [took for at, took in timed if at < taken_in]
                statuses = {got[:12] for got in refused.values()}
                print(f"\n{count} waiting bodies: {len(refused)} refused, slowest refusal {max(answered_in):.2f} s, "
                      f"owner's slowest answer {max((t or 99 for t in times), default=0):.2f} s of {len(times)} while they wait, "
                      f"{max((t or 99 for t in burst), default=0):.2f} s of {len(burst)} while they were opened")
                self.assertGreaterEqual(len(refused), count - 64, "the bodies past the share were not refused")
                self.assertEqual(statuses, {b"HTTP/1.1 503"})
                self.assertLess(max(answered_in), BUDGET_WAIT_S, "a body past the share waited for room")
                self.assertNotIn(None, burst, "an owner's request went unanswered while the bodies were opened")
                self.assertGreaterEqual(len(times), 20, "too few owner's requests while the bodies wait")
                slow = [t for t in times if t is None or t > OWNER_S]
                self.assertFalse(slow, f"{len(slow)} of {len(times)} owner's requests took over {OWNER_S} s")
                held = [fd for fd in by_fd if fd not in refused]
                self.assertTrue(held, "no body held room")
                # The stop closes the bodies still coming, however they wait.
                status, took = stopped_within(hub)
                print(f"stop beside {len(held)} bodies still coming: {took:.2f} s")
                self.assertEqual(status, 0, hub.output()[-3000:])
                self.assertLess(took, 2.0, hub.output()[-3000:])
            finally:
                for s in bodies:
                    s.close()
                hub.close()

    def test_event_streams_reset_after_their_request_leave_nothing_to_the_stop(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN})
        try:
            thread = send(hub, "안녕", headers=AUTH)["thread"]["id"]
            wait_settled(hub, thread, headers=AUTH)
            # Events flow all along: the thread's marks flip, each flip published to every stream.
            flowing = threading.Event()
            flips = []

            def flip():
                pinned = False
                while not flowing.is_set():
                    pinned = not pinned
                    flips.append(call(hub, "PUT", f"/api/threads/{thread}/marks", {"pinned": pinned}, AUTH)[0])

            publisher = threading.Thread(target=flip, daemon=True)
            publisher.start()
            request = f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode()
            rng = random.Random(88)
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", hub.port), timeout=10)
                s.sendall(request)
                time.sleep(rng.uniform(0, 0.003))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()  # a reset, before or while its answer's head goes out
            flowing.set()
            publisher.join(30)
            self.assertTrue(flips and set(flips) == {200}, set(flips))
            self.assertEqual(call(hub, "GET", "/api/threads?limit=1", headers=AUTH)[0], 200)
            status, took = stopped_within(hub)
            out = hub.output()
            print(f"\nstop after 1000 reset streams and {len(flips)} events: {took:.2f} s")
            self.assertEqual(status, 0, out[-3000:])
            self.assertEqual(log_lines(out, "마지막 이벤트를 다 받지 못한 흐름을 끊는다"), [], out[-3000:])
            self.assertLess(took, 1.0, out[-3000:])
        finally:
            hub.close()


class BodiesPastTheLimit(unittest.TestCase):
    def test_a_client_that_writes_all_of_a_body_past_the_limit_before_reading_reads_the_413(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN})
        try:
            size = 30 * MIB  # past the 26 MiB limit by more than a socket's buffers hold
            piece = b"x" * MIB
            framings = [
                ("announced length", f"Content-Length: {size}\r\n".encode(), piece, b""),
                ("chunked", b"Transfer-Encoding: chunked\r\n", b"%x\r\n" % MIB + piece + b"\r\n", b"0\r\n\r\n"),
            ]
            for name, framing, each, last in framings:
                with self.subTest(framing=name):
                    s = socket.create_connection(("127.0.0.1", hub.port), timeout=30)
                    try:
                        s.sendall(b"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                  + TOKEN.encode() + b"\r\nContent-Type: application/json\r\n" + framing + b"\r\n")
                        for _ in range(size // MIB):
                            s.sendall(each)  # raises when the hub closed before the body was all written
                        s.sendall(last)
                        answer = b"".join(iter(lambda: s.recv(65536), b""))  # up to the hub's close
                        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
                        self.assertIn(b"length limit exceeded", answer)
                    finally:
                        s.close()
            self.assertEqual(call(hub, "GET", "/api/threads?limit=1", headers=AUTH)[0], 200)
        finally:
            hub.close()


if __name__ == "__main__":
    unittest.main()
