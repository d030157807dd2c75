"""A device token taken back ends what it holds open: its event stream ends, its terminal socket and its fleet line
get close 1008 within the hub's own periods of the revocation reaching hub-identity.json, and nothing typed after it
runs. A console user of the ops role taken back the same way loses its fleet event stream and its fleet line alike."""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import websockets
except ImportError:  # a Python of its own beside Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

from client import EventStream, call, call_json
from hub import FAKES, Hub, wait_for

VECTORS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tokens",
                                        "vectors.json"))
HUB_TOKEN = "hub-token-of-the-revocation-tests"
OWNER = {"Authorization": f"Bearer {HUB_TOKEN}"}
PROTOCOL = "tavrel-term.v1"
POLICY = 1008
ENDED_LOG = "거둬진 자격으로 열려 있던 것을 닫았다"
# The hub looks at hub-identity.json again at most once a second and checks what tokens hold open four times a
# second: an end comes at most both periods after the edit. A loaded sanitizer build may run each of those checks,
# and this test's own reads, as late again.
IDENTITY_RECHECK_S = 1.0
HELD_CHECK_S = 0.25
ENDS_WITHIN_S = 2 * (IDENTITY_RECHECK_S + HELD_CHECK_S)


def vectors():
    with open(VECTORS, encoding="utf-8") as fh:
        return json.load(fh)


def wall_clock_at(folder, at):
    """The settings that start a hub's wall clock at `at` (seconds) and run it on from there
    (tests/fakes/wall_clock_at.c, preloaded); None when there is no C compiler. A shim that does not build with
    the compiler at hand is a fault of the shim, not a reason to skip."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    shim = os.path.join(folder, "wall_clock_at.so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, os.path.join(FAKES, "wall_clock_at.c"),
                            "-ldl"], capture_output=True, timeout=60)
    if built.returncode != 0:
        raise AssertionError("the wall clock shim did not build: " + built.stderr.decode(errors="replace"))
    asan = ":".join(o for o in [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if o)
    return {"LD_PRELOAD": shim, "FAKE_WALL_CLOCK_AT": str(at), "ASAN_OPTIONS": asan}


def write_identity(data_dir, revoked=()):
    text = json.dumps({**vectors()["issuer"], "pairing": {"tenant": "acme", "revoked_ids": list(revoked)}})
    path = os.path.join(data_dir, "hub-identity.json")
    with open(path + ".tmp", "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(path + ".tmp", path)


def device_id(token):
    """The id revoked_ids names a device token by: its "hub", else its "jti"."""
    part = token.split(".")[0]
    payload = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    return payload.get("hub") or payload["jti"]


class RevokedDevice(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        write_identity(self.data.name)
        self.hub = Hub({"TAVREL_TOKEN": HUB_TOKEN, "SHELL": "/bin/sh"}, data_dir=self.data.name)
        self.device = vectors()["tokens"]["device"]
        self.auth = {"Authorization": f"Bearer {self.device}"}

    def tearDown(self):
        self.hub.close()
        self.data.cleanup()

    def test_its_stream_terminal_socket_and_fleet_line_end_and_nothing_typed_after_runs(self):
        hub = self.hub
        status, session = call_json(hub, "POST", "/api/term", {"kind": "shell", "cols": 80, "rows": 24}, self.auth)
        self.assertEqual(status, 201, session)
        status, ticket = call_json(hub, "POST", f"/api/term/{session['id']}/ticket", headers=self.auth)
        self.assertEqual(status, 200, ticket)
        stream = EventStream(hub.base, headers=self.auth)
        stream_ended = {}

        def read_stream():
            try:
                while True:
                    stream.next()
            except (EOFError, OSError, ValueError):
                stream_ended["at"] = time.monotonic()

        async def scenario():
            term = await websockets.connect(
                f"ws://127.0.0.1:{hub.port}/api/term/{session['id']}/ws?ticket={ticket['ticket']}",
                subprotocols=[PROTOCOL], max_size=None, ping_interval=None)
            output = b""
            while b"READY" not in output:
                message = await asyncio.wait_for(term.recv(), 10)
                if isinstance(message, bytes):
                    output += message
                elif json.loads(message).get("t") == "hello":
                    await term.send(b"echo RE''ADY\n")
            line = await websockets.connect(f"ws://127.0.0.1:{hub.port}/api/fleet/ws", extra_headers=self.auth,
                                            ping_interval=None)
            await line.send(json.dumps({"node": "lost-phone", "os": "linux"}))
            await line.send(json.dumps({"m": "beat", "taints": []}))

            def attached():
                status, nodes = call_json(hub, "GET", "/api/fleet/nodes", headers=OWNER)
                return status == 200 and any(n.get("node") == "lost-phone" for n in nodes["nodes"])

            await asyncio.get_running_loop().run_in_executor(None, lambda: wait_for(attached, what="the line"))

            write_identity(self.data.name, [device_id(self.device)])
            revoked_at = time.monotonic()
            ends = {}

            async def closed(name, ws):
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), 10)
                except websockets.exceptions.ConnectionClosed:
                    ends[name] = (time.monotonic(), ws.close_code)

            async def type_after_revocation():
                # Once a new request is refused, the hub knows: whatever is typed from then on must not run.
                def refused():
                    return call(hub, "GET", "/api/threads", headers=self.auth)[0] == 401

                await asyncio.get_running_loop().run_in_executor(None, lambda: wait_for(refused, what="refusal"))
                try:
                    await term.send(b"echo REVOKED-BUT-$((6*7))\n")
                except websockets.exceptions.ConnectionClosed:
                    pass

            await asyncio.gather(closed("terminal", term), closed("line", line), type_after_revocation())
            return revoked_at, ends

        reader = threading.Thread(target=read_stream, daemon=True)
        reader.start()
        revoked_at, ends = asyncio.run(scenario())
        reader.join(10)
        for name in ("terminal", "line"):
            at, code = ends[name]
            self.assertEqual(code, POLICY, name)
            self.assertLess(at - revoked_at, ENDS_WITHIN_S, name)
        self.assertIn("at", stream_ended, "the event stream is still open")
        self.assertLess(stream_ended["at"] - revoked_at, ENDS_WITHIN_S)
        self.assertEqual(hub.output().count(ENDED_LOG), 3, hub.output())

        # The session went on without its viewer: the owner sees that the line typed after the revocation never
        # ran.
        async def replay():
            status, owner_ticket = call_json(hub, "POST", f"/api/term/{session['id']}/ticket", headers=OWNER)
            assert status == 200, owner_ticket
            ws = await websockets.connect(
                f"ws://127.0.0.1:{hub.port}/api/term/{session['id']}/ws?ticket={owner_ticket['ticket']}&since=0",
                subprotocols=[PROTOCOL], max_size=None, ping_interval=None)
            seen = b""
            await ws.send(b"echo DO''NE\n")
            while b"DONE" not in seen:
                message = await asyncio.wait_for(ws.recv(), 10)
                if isinstance(message, bytes):
                    seen += message
            await ws.close()
            return seen

        seen = asyncio.run(replay())
        self.assertIn(b"READY", seen)
        self.assertNotIn(b"REVOKED-BUT-42", seen)
        self.assertEqual(call(hub, "GET", "/api/events", headers=self.auth)[0], 401)


class RevokedConsoleUser(unittest.TestCase):
    """The committed console-user tokens were signed for the vectors' moment: the hub runs with its wall clock
    there, so the ops user's token holds until the head office takes it back."""

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        clock = wall_clock_at(self.data.name, vectors()["now"])
        if clock is None:
            self.skipTest("no C compiler for the wall clock shim")
        write_identity(self.data.name)
        self.hub = Hub({"TAVREL_TOKEN": HUB_TOKEN, **clock}, data_dir=self.data.name)
        self.addCleanup(self.hub.close)
        self.ops = vectors()["tokens"]["console_ops"]
        self.auth = {"Authorization": f"Bearer {self.ops}"}

    def test_its_fleet_event_stream_and_fleet_line_end_once_it_is_taken_back(self):
        hub = self.hub
        self.assertEqual(call(hub, "GET", "/api/fleet/nodes", headers=self.auth)[0], 200, hub.output())
        stream = EventStream(hub.base, headers=self.auth, path="/api/fleet/events")
        seen = []
        stream_ended = {}

        def read_stream():
            try:
                while True:
                    name, data, _ = stream.next()
                    seen.append((time.monotonic(), name, data))
            except (EOFError, OSError, ValueError):
                stream_ended["at"] = time.monotonic()

        reader = threading.Thread(target=read_stream, daemon=True)
        reader.start()

        async def scenario():
            line = await websockets.connect(f"ws://127.0.0.1:{hub.port}/api/fleet/ws", extra_headers=self.auth,
                                            ping_interval=None)
            await line.send(json.dumps({"node": "ops-bench", "os": "linux"}))
            await line.send(json.dumps({"m": "beat", "taints": []}))
            # The stream delivers the fleet's events while the user holds: the line's node coming up among them.
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: wait_for(lambda: any("ops-bench" in data for _, _, data in seen), what="its event"))

            write_identity(self.data.name, ["u-4"])  # the user's id, as the head office names it
            revoked_at = time.monotonic()
            try:
                while True:
                    await asyncio.wait_for(line.recv(), 10)
            except websockets.exceptions.ConnectionClosed:
                return revoked_at, time.monotonic(), line.close_code

        revoked_at, line_at, line_code = asyncio.run(scenario())
        reader.join(10)
        self.assertEqual(line_code, POLICY)
        self.assertLess(line_at - revoked_at, ENDS_WITHIN_S)
        self.assertIn("at", stream_ended, "the fleet event stream is still open")
        self.assertLess(stream_ended["at"] - revoked_at, ENDS_WITHIN_S)
        self.assertEqual(hub.output().count(ENDED_LOG), 2, hub.output())
        self.assertNotIn(self.ops.split(".")[-1], hub.output())
        self.assertEqual(call(hub, "GET", "/api/fleet/events", headers=self.auth)[0], 401)


if __name__ == "__main__":
    unittest.main()
