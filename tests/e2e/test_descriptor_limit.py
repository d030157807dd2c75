"""A hub out of file descriptors, against the real binary: its open-file limit is lowered (from outside, once it
runs) to a little above what it holds, idle connections from other loopback addresses take the rest, and a turn is
asked for while nothing is left. Accepting fails then ("Too many open files"); the hub must stay up, answer what it
can, log the failure at most once a second, and answer an authorised request within 2 s once the connections are
gone. Everything stays on loopback and is bounded in count and time."""
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from hub import BINARY, FAKES, Hub, RoomForSockets, descriptors, fake_claude_env, log_lines, wait_for
from client import wait_settled

TOKEN = "descriptor-limit-hub-token-0123456789"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
# How long an authorised request may take once the pressure has ended.
ANSWER_S = 2.0
# Descriptors left to the hub above what it holds when its limit is lowered.
ROOM = 16
# Idle connections opened against that room: many more than it holds.
PEERS = [f"127.0.0.{2 + i}" for i in range(4)]
PER_PEER = 16


def sanitizer_settings(folder):
    """Settings for a hub built with UBSan: its dynamic-type check needs a descriptor of its own and reports falsely
    (and fatally) without one, so that check is left out for this hub (tests/fakes/vptr_check_off.c). None when the
    shim cannot be built."""
    try:
        linked = subprocess.run(["ldd", BINARY], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        linked = ""
    if "libubsan" not in linked:
        return {}
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    shim = os.path.join(folder, "vptr_check_off.so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, os.path.join(FAKES, "vptr_check_off.c")],
                           capture_output=True, timeout=60)
    if built.returncode != 0:
        return None
    return {"LD_PRELOAD": shim, "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}


def ask(hub, method, path, body=None, conn=None, timeout=10):
    """One authorised request (on `conn` when given, else a fresh connection); (status, JSON or None, seconds), or
    (None, None, seconds) when no answer came."""
    started = time.monotonic()
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", hub.port, timeout=timeout)
    headers = dict(AUTH)
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        status = resp.status
    except OSError:
        return None, None, time.monotonic() - started
    finally:
        if own:
            conn.close()
    try:
        value = json.loads(raw) if raw else None
    except ValueError:
        value = None
    return status, value, time.monotonic() - started


class DescriptorLimit(RoomForSockets):
    # The idle connections need room in this process's own limit.

    def test_out_of_descriptors_the_hub_stays_up_and_serves_again_once_they_are_free(self):
        with tempfile.TemporaryDirectory() as folder:
            extra = sanitizer_settings(folder)
            if extra is None:
                self.skipTest("no C compiler to build the sanitizer shim")
            hub = Hub(fake_claude_env(TAVREL_TOKEN=TOKEN, FAKE_CLAUDE_SLOW_S="5", **extra))
            idle = []
            try:
                pid = hub.proc.pid
                # A connection that has asked before, kept for a turn asked for at the limit.
                kept = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=20)
                self.assertEqual(ask(hub, "GET", "/api/threads?limit=1", conn=kept)[0], 200)
                limit = descriptors(pid) + ROOM
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
                # Connections complete in the listen queue whether the hub takes them or not.
                for peer in PEERS:
                    for _ in range(PER_PEER):
                        s = socket.socket()
                        s.settimeout(5)
                        try:
                            s.bind((peer, 0))
                            s.connect(("127.0.0.1", hub.port))
                        except OSError:
                            s.close()
                            continue
                        idle.append(s)
                self.assertGreater(len(idle), ROOM)
                wait_for(lambda: log_lines(hub.output(), "연결을 받지 못했다"), timeout=20,
                         what="an accept that failed for want of descriptors")
                pressed_at = time.monotonic()
                # A turn asked for with nothing left: it is answered, or its thread settles, but the hub goes on.
                status, sent, _ = ask(hub, "POST", "/api/threads", {"text": "fake:slow 한 번 더"}, conn=kept)
                self.assertIn(status, (200, 500, 503), sent)
                self.assertIsNone(hub.proc.poll(), hub.output()[-4000:])

                for s in idle:
                    s.close()
                idle = []
                times = [ask(hub, "GET", "/api/threads?limit=1") for _ in range(3)]
                self.assertTrue(all(t[0] == 200 and t[2] <= ANSWER_S for t in times),
                                f"authorised requests after the pressure: {[(t[0], round(t[2], 2)) for t in times]}")
                if status == 200:
                    wait_settled(hub, sent["thread"]["id"], headers=AUTH)
                self.assertIsNone(hub.proc.poll())
                output = hub.output()
                self.assertFalse(log_lines(output, "HTTP 서버가 멈췄다"))
                self.assertNotIn("runtime error", output)
                self.assertNotIn("AddressSanitizer", output)
                # While accepting failed, one line a second at most.
                failures = len(log_lines(output, "연결을 받지 못했다"))
                self.assertLessEqual(failures, int(time.monotonic() - pressed_at) + 2, failures)
                kept.close()
            finally:
                for s in idle:
                    s.close()
                hub.close()


if __name__ == "__main__":
    unittest.main()
