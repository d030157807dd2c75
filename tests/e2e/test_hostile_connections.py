"""Peers that try to tie the hub up with connections, against the real binary: HTTP/2 requests reset as soon as they
are sent, over and over on connections opened again as fast as they are closed, idle connections opened past the
hub's open-file limit, keep-alive connections that asked once and then wait (the owner's own and another user's),
and event streams opened and closed one after another. While each attack runs and after it, an authorised request of
the owner must be answered within 2 s, and the hub's memory and descriptors must stay bounded. Every attack stays on
loopback (other peers are other 127.x addresses), bounded in count and time; memory and descriptors are read from
/proc."""
import http.client
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from hub import Hub, RoomForSockets, descriptors, log_lines, status_kib, wait_for
from test_hostile_clients import SMALL_QUARANTINE

TOKEN = "hostile-connections-hub-token-0123456789"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
MIB = 1 << 20
# How long an authorised request may take while an attack runs and after it.
ANSWER_S = 2.0
# The open-file limit of the hub in the idle-connection attack: small, so that the attack passes it quickly.
HUB_OPEN_FILES = 1024
# The connections one peer may hold there: four peers at it would hold more than the hub's cap.
PER_PEER = 200
# How long after an attack's end the state its owner's requests are timed in may take to come (the connections the
# attackers left waiting at the listening socket all taken in): a hub that stops taking them fails here instead of
# holding the test until the suite's own timeout.
HELD_WITHIN_S = 60


def sockets(pid):
    """The hub's open sockets (its other descriptors grow once with its thread pools as work comes)."""
    found = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return found


def waiting_to_be_taken(port):
    """How many connections wait in the accept queue of the socket listening on the port (for a listening socket the
    kernel's table gives that length as its receive queue)."""
    with open("/proc/net/tcp", encoding="ascii") as fh:
        for row in fh.read().splitlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"nothing listens on {port}")


class Prober(threading.Thread):
    """Asks the hub for one thread of its list with the token (`headers`), on a fresh HTTP/1.1 connection every
    `period` seconds, and keeps how long each answer took (None: no 200 answer within the client's own 10 s) and
    when each was asked (`asked_at`, monotonic)."""

    def __init__(self, hub, period=0.25, headers=AUTH):
        super().__init__(daemon=True)
        self.hub, self.period, self.headers = hub, period, headers
        self.stop = threading.Event()
        self.times = []
        self.asked_at = []

    def ask(self):
        started = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=10)
        try:
            conn.request("GET", "/api/threads?limit=1", headers=self.headers)
            ok = conn.getresponse().status == 200
        except OSError:
            ok = False
        finally:
            conn.close()
        return time.monotonic() - started if ok else None

    def run(self):
        while not self.stop.is_set():
            self.asked_at.append(time.monotonic())
            self.times.append(self.ask())
            self.stop.wait(self.period)

    def finish(self):
        self.stop.set()
        self.join(30)
        return self.times


class ResetFlood(threading.Thread):
    """One attacker: opens an HTTP/2 connection, sends `pairs` requests each followed at once by its RST_STREAM, in
    batches, and opens the next connection when the hub closes this one or the pairs are sent; until `seconds` have
    passed or `connections` have been opened. Nothing the hub sends is read."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, port, seconds, connections, pairs=5000, batch=500):
        super().__init__(daemon=True)
        self.port, self.seconds, self.connections, self.pairs, self.batch = port, seconds, connections, pairs, batch
        self.opened = 0
        self.sent = 0
        block = b"".join(self.literal(n, v) for n, v in [
            (":method", "GET"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
            (":path", "/api/threads?limit=1"), ("authorization", AUTH["Authorization"])])
        self.headers_head = struct.pack(">I", len(block))[1:] + bytes([1, 5])  # HEADERS, END_STREAM|END_HEADERS
        self.block = block

    @staticmethod
    def literal(name, value):  # a literal field without indexing, new name, no Huffman coding (short texts)
        name, value = name.encode(), value.encode()
        return bytes([0, len(name)]) + name + bytes([len(value)]) + value

    def pair(self, stream):
        sid = struct.pack(">I", stream)
        return self.headers_head + sid + self.block + b"\x00\x00\x04\x03\x00" + sid + b"\x00\x00\x00\x08"

    def run(self):
        until = time.monotonic() + self.seconds
        while time.monotonic() < until and self.opened < self.connections:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                continue
            self.opened += 1
            try:
                sock.sendall(self.PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
                stream = 1
                while stream < 2 * self.pairs and time.monotonic() < until:
                    sock.sendall(b"".join(self.pair(s) for s in range(stream, stream + 2 * self.batch, 2)))
                    self.sent += self.batch
                    stream += 2 * self.batch
            except OSError:
                pass  # closed by the hub: the next connection
            finally:
                sock.close()


class IdleOpener(threading.Thread):
    """One attacker: opens TCP connections from its own loopback address and leaves them idle (never a byte sent),
    holding every one, until `seconds` have passed or `count` are open."""

    def __init__(self, port, source, seconds, count):
        super().__init__(daemon=True)
        self.port, self.source, self.seconds, self.count = port, source, seconds, count
        self.socks = []

    def run(self):
        until = time.monotonic() + self.seconds
        while time.monotonic() < until and len(self.socks) < self.count:
            s = socket.socket()
            try:
                s.bind((self.source, 0))
                s.settimeout(5)
                s.connect(("127.0.0.1", self.port))
            except OSError:
                s.close()
                continue
            self.socks.append(s)

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


class FramingPastItsBound(threading.Thread):
    """Opens `connections` connections one after another, each a chunked POST that then sends `tail` (a trailer
    section or a chunk-size line that never ends) in 64 KiB pieces, up to 8 MiB, until the hub answers; keeps the
    status of each answer (None when none came)."""

    def __init__(self, port, tail, connections):
        super().__init__(daemon=True)
        self.port, self.tail, self.connections = port, tail, connections
        self.statuses = []

    def run(self):
        head = (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nAuthorization: Bearer {TOKEN}\r\n"
                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + self.tail[0]
        piece = self.tail[1] * (64 * 1024 // len(self.tail[1]))
        for _ in range(self.connections):
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                answer = b""
                try:
                    s.sendall(head)
                    for _ in range(8 * MIB // len(piece)):
                        if select.select([s], [], [], 0)[0]:
                            break
                        s.sendall(piece)
                    answer = s.recv(4096)
                except OSError:
                    pass
                self.statuses.append(int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None)


NOBODY = 65534

# A holder of keep-alive connections, run as its own process (so that it may run as another user): opens `count`
# connections to the port, sends each one request and reads its answer, says "ready", then sends each connection
# still open one more request every second, for `seconds`.
HOLDER = r"""
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
ask = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
held = []
def asked(s):
    try:
        s.sendall(ask)
        return s.recv(4096) != b""
    except OSError:
        return False
for _ in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        continue
    if asked(s):
        held.append(s)
    else:
        s.close()
print("ready", len(held), flush=True)  # answered: the hub may have shed some of them since
until = time.monotonic() + seconds
while time.monotonic() < until:
    time.sleep(1)
    for s in list(held):
        if not asked(s):
            held.remove(s)
            s.close()
"""


class HostileConnections(RoomForSockets):
    # The attackers' own sockets need room in this process's open-file limit.

    def assert_answered_in_time(self, times, when):
        self.assertTrue(times, f"no authorised request was made {when}")
        slow = [t for t in times if t is None or t > ANSWER_S]
        self.assertFalse(slow, f"{len(slow)} of {len(times)} authorised requests {when} took over {ANSWER_S} s "
                               f"or failed: {slow[:10]}")

    def attack(self, hub, attackers, hold=0.0, held=None):
        """Runs the attackers to their end and `hold` seconds more while the owner keeps asking; gives the resident
        size (KiB) and descriptors before, their most during it, and how long the owner's requests took. With
        `held` (a predicate), the owner starts asking only once the attackers have ended and it holds, and the
        `hold` seconds count from then: the state the test is about, not the way there."""
        pid = hub.proc.pid
        probe = Prober(hub)
        self.assert_answered_in_time([probe.ask()], "before the attack")
        before = {"rss": status_kib(pid, "VmRSS"), "fds": descriptors(pid), "sockets": sockets(pid)}
        most = dict(before)
        if held is None:
            probe.start()
        for a in attackers:
            a.start()
        hold_until = None
        ended_at = None  # when the attackers had all ended
        while hold_until is None or time.monotonic() < hold_until:
            if hold_until is None and not any(a.is_alive() for a in attackers):
                ended_at = ended_at or time.monotonic()
                if held is None or held():
                    hold_until = time.monotonic() + hold
                    if held is not None:
                        probe.start()
                elif time.monotonic() - ended_at > HELD_WITHIN_S:
                    raise AssertionError(f"the state the attack is timed in did not come within {HELD_WITHIN_S} s "
                                         "of the attackers' end")
            most = {"rss": max(most["rss"], status_kib(pid, "VmRSS")), "fds": max(most["fds"], descriptors(pid)),
                    "sockets": max(most["sockets"], sockets(pid))}
            time.sleep(0.05)
        return before, most, probe.finish()

    def settle(self, hub, before, what):
        """After an attack: an authorised request is answered within the time, and the resident size and the
        descriptors come back to within a small margin of what they were before the attack."""
        probe = Prober(hub)
        times = [probe.ask() for _ in range(3)]
        print(f"after {what}: answers {times}, RSS {status_kib(hub.proc.pid, 'VmRSS') // 1024} MiB")
        self.assert_answered_in_time(times, f"after {what}")
        wait_for(lambda: status_kib(hub.proc.pid, "VmRSS") < before["rss"] + 96 * 1024, timeout=20,
                 what=f"the memory of {what} given back")
        wait_for(lambda: sockets(hub.proc.pid) <= before["sockets"] + 2, timeout=20,
                 what=f"the sockets of {what} closed")
        print(f"after {what}: RSS settled at {status_kib(hub.proc.pid, 'VmRSS') // 1024} MiB")

    def test_requests_reset_as_they_are_sent_do_not_lock_the_owner_out(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN, **SMALL_QUARANTINE})
        try:
            flood = [ResetFlood(hub.port, seconds=8, connections=400) for _ in range(4)]
            before, most, times = self.attack(hub, flood)
            sent = sum(f.sent for f in flood)
            opened = sum(f.opened for f in flood)
            grew = (most["rss"] - before["rss"]) / 1024
            print(f"\nreset flood: {opened} connections, {sent} pairs sent, RSS {before['rss'] // 1024} MiB, "
                  f"{grew:.0f} MiB more at most; descriptors {before['fds']} -> {most['fds']}")
            # An attack: many connections and requests, not a few that the hub happened to take in its stride.
            self.assertGreater(opened, 20)
            self.assertGreater(sent, 100_000)
            self.assert_answered_in_time(times, "during the attack")
            self.assertLess(grew, 256, f"resident size grew by {grew:.0f} MiB")
            self.assertTrue(log_lines(hub.output(), "스트림을 너무 자주 끊는 HTTP/2 연결을 닫았다"))
            self.settle(hub, before, "the reset flood")
        finally:
            hub.close()

    def test_trailers_and_chunk_lines_past_their_bounds_are_refused_and_their_memory_given_back(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN, **SMALL_QUARANTINE})
        try:
            # A trailer section of `X-T: t` lines after the last chunk, and a chunk-size line of one long extension.
            tails = [("trailers", (b"2\r\n{}\r\n0\r\n", b"X-T: t\r\n"), 431), ("a chunk line", (b"2;e=", b"x"), 400)]
            for what, tail, status in tails:
                with self.subTest(what=what):
                    senders = [FramingPastItsBound(hub.port, tail, 10) for _ in range(8)]
                    before, most, times = self.attack(hub, senders)
                    grew = (most["rss"] - before["rss"]) / 1024
                    print(f"\n{what} past the bound: RSS {before['rss'] // 1024} MiB, {grew:.0f} MiB more at most")
                    self.assertEqual({st for sender in senders for st in sender.statuses}, {status})
                    self.assert_answered_in_time(times, "during the attack")
                    # Unbounded, 80 such bodies of up to 8 MiB held several GiB.
                    self.assertLess(grew, 160, f"resident size grew by {grew:.0f} MiB")
                    self.settle(hub, before, f"{what} past the bound")
        finally:
            hub.close()

    def test_keep_alive_connections_that_asked_once_do_not_lock_the_owner_out(self):
        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (HUB_OPEN_FILES, HUB_OPEN_FILES))

        holders = [("the owner's own user", None), ("another user", NOBODY)]
        for who, uid in holders:
            with self.subTest(holders=who):
                if uid is not None and (os.geteuid() != 0 or shutil.which("setpriv") is None):
                    self.skipTest("holders of another user need the suite to run as root (setpriv)")
                # No token: the owner is the hub's own user, this suite's.
                hub = Hub(SMALL_QUARANTINE, preexec_fn=small_limit)
                # More connections than the hub serves at once, each of which has asked for something.
                count = HUB_OPEN_FILES + 100
                args = [sys.executable, "-c", HOLDER, str(hub.port), str(count), "8"]
                if uid is not None:
                    args = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + args
                holder = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
                try:
                    ready = holder.stdout.readline().split()
                    self.assertEqual(ready[:1], ["ready"], ready)
                    probe = Prober(hub, headers={})
                    probe.start()
                    time.sleep(4)
                    times = probe.finish()
                    print(f"\nkeep-alive holders ({who}): {ready[1]} of {count} answered; owner's answers "
                          f"{max((t for t in times if t is not None), default=None)} s at most")
                    self.assert_answered_in_time(times, f"while {who} holds keep-alive connections")
                    self.assertLess(descriptors(hub.proc.pid), HUB_OPEN_FILES - 64, "descriptors ran up to the limit")
                finally:
                    holder.kill()
                    holder.wait()
                    holder.stdout.close()
                    hub.close()

    def test_event_streams_opened_and_closed_in_a_row_give_their_seats_back(self):
        # No token: the owner is this suite's user; every stream's owner check is a lookup of its own.
        hub = Hub(SMALL_QUARANTINE)
        try:
            pid = hub.proc.pid
            probe = Prober(hub, headers={})
            self.assert_answered_in_time([probe.ask()], "before the streams")
            wait_for(lambda: sockets(pid) == 1, timeout=20, what="the hub down to its listening socket")
            ask = f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{hub.port}\r\n\r\n".encode()
            heads = []
            for _ in range(2000):
                with socket.create_connection(("127.0.0.1", hub.port), timeout=10) as s:
                    s.sendall(ask)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        got = s.recv(4096)
                        if not got:
                            break
                        head += got
                    heads.append(head.split(b"\r\n", 1)[0])
            refused = [h for h in heads if h != b"HTTP/1.1 200 OK"]
            self.assertFalse(refused, f"{len(refused)} of the streams were not answered: {refused[:5]}")
            self.assert_answered_in_time([probe.ask()], "right after the streams")
            # Each stream ended as its client went: no descriptor is held for a gone client (the keep-alive comment
            # that would find out otherwise is 50 s away).
            wait_for(lambda: sockets(pid) == 1, timeout=ANSWER_S, what="the streams' descriptors given back")
            self.assertFalse(log_lines(hub.output(), "연결이 너무 많아 새 연결을 닫았다"))
        finally:
            hub.close()

    def test_idle_connections_past_the_open_file_limit_do_not_lock_the_owner_out(self):
        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (HUB_OPEN_FILES, HUB_OPEN_FILES))

        # Each peer's own cap is passed as well as the hub's: both shed.
        hub = Hub({"TAVREL_TOKEN": TOKEN, "TAVREL_MAX_CONNECTIONS_PER_PEER": str(PER_PEER), **SMALL_QUARANTINE},
                  preexec_fn=small_limit)
        # Four peers together open half again as many connections as the hub has descriptors.
        openers = [IdleOpener(hub.port, f"127.0.0.{2 + i}", seconds=20, count=HUB_OPEN_FILES * 3 // 8)
                   for i in range(4)]
        try:
            # The connections stay open a while with the owner asking. The owner's requests are timed once every
            # connection is open and the hub has taken each in (none waits at its listening socket): while the
            # openers still connect, an owner's connection waits its turn behind theirs in the kernel's accept
            # queue, which under load alone may take past the bound, whatever the hub does with what it took.
            before, most, times = self.attack(hub, openers, hold=3, held=lambda: waiting_to_be_taken(hub.port) == 0)
            opened = sum(len(o.socks) for o in openers)
            grew = (most["rss"] - before["rss"]) / 1024
            print(f"\nidle connections: {opened} opened, RSS {before['rss'] // 1024} MiB, {grew:.0f} MiB more at "
                  f"most; descriptors {before['fds']} -> {most['fds']}")
            self.assertGreater(opened, HUB_OPEN_FILES)
            self.assert_answered_in_time(times, "while the idle connections are held")
            self.assertLess(most["fds"], HUB_OPEN_FILES - 64, "descriptors ran up to the limit")
            self.assertLess(grew, 128, f"resident size grew by {grew:.0f} MiB")
            self.assertFalse(log_lines(hub.output(), "연결을 받지 못했다"))
            for o in openers:
                o.close()
            self.settle(hub, before, "the idle connections")
        finally:
            for o in openers:
                o.close()
            hub.close()


if __name__ == "__main__":
    unittest.main()
