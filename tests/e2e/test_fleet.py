"""The fleet line and calls against the real binary: scripted node agents attach over WebSocket, beat and answer
calls; the operator lists, calls, claims and cordons them; refusals leave denial lines in fleet-audit.jsonl."""
import asyncio
import json
import os
import re
import socket
import sys
import threading
import time
import unittest

from client import call, call_json, EventStream
from hub import Hub, json_lines, status_kib, wait_for
from test_hostile_clients import SMALL_QUARANTINE

try:
    import websockets
except ImportError:  # the Debian package, when the interpreter running the tests is another one
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

TOKEN = "fleet-e2e-hub-token-0123456789abcdef"
OP = {"Authorization": f"Bearer {TOKEN}"}


class Agent:
    """A scripted node agent on a thread of its own: sends its Hello, then answers each call frame by what its args
    ask ("reply": "ok" by default, "never" for no answer), or by `answer` (a coroutine function given the frame,
    returning the result's fields or None for no answer). `frames` keeps every call frame received; `headers` are
    sent with the upgrade request besides the Bearer key."""

    def __init__(self, hub, hello, key=TOKEN, beat_taints=None, headers=None, answer=None):
        self.hub, self.hello, self.key = hub, hello, key
        self.headers = {"Authorization": f"Bearer {key}", **(headers or {})}
        self.answer = answer
        self.frames = []
        self.first_reply = None
        self.closed = threading.Event()
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),), daemon=True)
        self.thread.start()
        assert self.ready.wait(10), "the agent did not attach"

    async def _run(self):
        uri = f"ws://127.0.0.1:{self.hub.port}/api/fleet/ws"
        try:
            async with websockets.connect(uri, extra_headers=self.headers) as ws:
                self.ws = ws
                await ws.send(json.dumps(self.hello))
                await ws.send(json.dumps({"m": "beat", "taints": []}))
                self.ready.set()
                async for text in ws:
                    frame = json.loads(text)
                    if "error" in frame:
                        self.first_reply = frame
                        break
                    self.frames.append(frame)
                    if self.answer:
                        fields = await self.answer(frame)
                        if fields is not None:
                            await ws.send(json.dumps({"m": "result", "id": frame["id"], **fields}))
                        continue
                    if frame.get("args", {}) and frame["args"].get("reply") == "never":
                        continue
                    await ws.send(json.dumps({"m": "result", "id": frame["id"], "ok": True,
                                              "echo": frame["args"]}))
        except websockets.exceptions.InvalidStatusCode as e:
            self.first_reply = e.status_code
        except websockets.exceptions.ConnectionClosed:
            pass  # the hub ended the line (re-enrolment, removal)
        finally:
            self.ready.set()
            self.closed.set()

    def send(self, frame):
        asyncio.run_coroutine_threadsafe(self.ws.send(json.dumps(frame)), self.loop).result(5)

    def close(self):
        if not self.closed.is_set():
            asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(5)
        self.closed.wait(5)


def audit_lines(hub):
    path = os.path.join(hub.data_dir, "fleet-audit.jsonl")
    return json_lines(path)


def node_views(case, hub):
    """GET /api/fleet/nodes as the operator: the views by name."""
    status, body = call_json(hub, "GET", "/api/fleet/nodes", headers=OP)
    case.assertEqual(status, 200)
    return {n["node"]: n for n in body["nodes"]}


class FleetLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def nodes(self):
        return node_views(self, self.hub)

    def test_attach_call_fan_out_and_de_duplication(self):
        events = EventStream(self.hub.base, headers=OP, path="/api/fleet/events")
        name, data, _ = events.next()
        self.assertEqual(name, "snapshot")
        self.assertEqual(json.loads(data)["type"], "snapshot")
        a = Agent(self.hub, {"node": "call-a", "os": "Linux", "caps": ["shell"]})
        b = Agent(self.hub, {"node": "call-b", "os": "linux"})
        try:
            # Two lines of their own: their "up" events come in either order.
            ups = {}

            def both_up(name, data):
                if name == "up":
                    ups[data["node"]] = data
                return {"call-a", "call-b"} <= ups.keys()

            events.until(both_up)
            self.assertEqual(ups["call-a"], {"caps": ["shell"], "node": "call-a", "os": "linux", "type": "up"})
            self.assertTrue(self.nodes()["call-a"]["reachable"])

            status, answer = call_json(self.hub, "POST", "/api/fleet/call",
                                       {"verb": "read", "node": "call-a", "args": {"path": "/x"}, "request_id": "e2e-1"},
                                       headers=OP)
            self.assertEqual(status, 200, answer)
            self.assertEqual((answer["node"], answer["echo"]), ("call-a", {"path": "/x"}))
            status, again = call_json(self.hub, "POST", "/api/fleet/call",
                                      {"verb": "read", "node": "call-a", "request_id": "e2e-1"}, headers=OP)
            self.assertEqual(again, answer)
            self.assertEqual(len(a.frames), 1)

            status, fan = call_json(self.hub, "POST", "/api/fleet/call",
                                    {"verb": "read", "all": True, "selector": {}, "requires": []}, headers=OP)
            self.assertEqual(status, 200)
            self.assertTrue({"call-a", "call-b"} <= {r["node"] for r in fan["results"]})
            events.until(lambda n, d: n == "call" and d["status"] == "answer")
        finally:
            events.close()
            a.close()
            b.close()
        wait_for(lambda: not self.nodes()["call-b"]["reachable"])
        # A node whose line dropped still shows its last beat, and an age counted from it.
        gone = self.nodes()["call-b"]
        self.assertGreater(gone["beat_ms"], time.time() * 1000 - 600_000)
        self.assertLess(gone["beat_ago_s"], 600)
        status, body = call_json(self.hub, "GET", "/api/fleet/status", headers=OP)
        self.assertIn({"node": "call-b", "os": "linux", "up": False}, body["nodes"])

    def test_claims_cordons_and_audit(self):
        agent = Agent(self.hub, {"node": "claim-a", "os": "linux"})
        try:
            # The agent is ready once its Hello is sent; the hub takes it in a moment later.
            wait_for(lambda: "claim-a" in self.nodes())
            status, body = call_json(self.hub, "POST", "/api/fleet/claim", {"node": "claim-a", "session": "s1"},
                                     headers=OP)
            self.assertEqual((status, body["claim"]["session"]), (200, "s1"))
            status, body = call_json(self.hub, "POST", "/api/fleet/call",
                                     {"verb": "invoke", "node": "claim-a", "args": {"cluster": "emu.tap"}, "wait_s": 0},
                                     headers={**OP, "X-Fleet-Session": "s2"})
            self.assertEqual(status, 423, body)
            status, body = call_json(self.hub, "POST", "/api/fleet/cordon", {"node": "claim-a"}, headers=OP)
            self.assertEqual(body, {"held": ["cordon"], "node": "claim-a"})
            status, body = call_json(self.hub, "POST", "/api/fleet/call",
                                     {"verb": "read", "node": "claim-a", "wait_s": 0}, headers=OP)
            self.assertEqual(status, 409, body)  # cordoned: only a call that tolerates it
            status, body = call_json(self.hub, "POST", "/api/fleet/call",
                                     {"verb": "read", "node": "claim-a", "tolerate": ["cordon"]}, headers=OP)
            self.assertEqual(status, 200, body)
            status, body = call_json(self.hub, "GET", "/api/fleet/audit?node=claim-a", headers=OP)
            verbs = [e["verb"] for e in body["entries"]]
            self.assertEqual(verbs[:1] + verbs[-2:], ["claim", "cordon", "read"])
        finally:
            agent.close()

    def test_an_interactive_call_takes_the_automatic_claim_the_docs_describe(self):
        agent = Agent(self.hub, {"node": "auto-a", "os": "linux"})
        key = {"verb": "invoke", "node": "auto-a", "args": {"cluster": "input.key"}, "wait_s": 5}
        try:
            wait_for(lambda: "auto-a" in self.nodes())
            status, body = call_json(self.hub, "POST", "/api/fleet/call", key,
                                     headers={**OP, "X-Fleet-Session": "s2", "X-Fleet-Who": "kim"})
            self.assertEqual(status, 200, body)
            status, body = call_json(self.hub, "GET", "/api/fleet/claim", headers=OP)
            claim = next(c for c in body["claims"] if c["node"] == "auto-a")
            self.assertEqual((claim["auto"], claim["session"], claim["who"]), (True, "s2", "kim"))
            self.assertTrue(0 <= claim["left_s"] <= 20, claim)
            since = claim["since_ms"]

            # Another session's interactive call waits for its turn, then hears which field waits longer; its
            # read passes the claim by.
            status, body = call_json(self.hub, "POST", "/api/fleet/call", {**key, "wait_s": 0},
                                     headers={**OP, "X-Fleet-Session": "s3"})
            self.assertEqual(status, 423, body)
            self.assertRegex(body["error"], r"^auto-a: 다른 세션\(s2 · kim\)이 점유 중입니다 — \d+초 뒤 풀림"
                                            r"\(wait_s 로 더 기다리기\)$")
            status, body = call_json(self.hub, "POST", "/api/fleet/call",
                                     {"verb": "read", "node": "auto-a", "wait_s": 0},
                                     headers={**OP, "X-Fleet-Session": "s3"})
            self.assertEqual(status, 200, body)
            status, body = call_json(self.hub, "POST", "/api/fleet/claim", {"node": "auto-a", "session": "s3"},
                                     headers=OP)
            self.assertEqual(status, 423, body)
            self.assertRegex(body["error"], r"^auto-a: 다른 세션\(s2 · kim\)이 점유 중입니다 — \d+초 뒤 풀림"
                                            r"\(wait_s 로 차례 기다리기, force 로 빼앗기\)$")

            # A take by the holder makes it an ordinary claim, since kept; a forced take of another ends it.
            status, body = call_json(self.hub, "POST", "/api/fleet/claim", {"node": "auto-a", "session": "s2"},
                                     headers=OP)
            self.assertEqual((status, body["claim"]["auto"], body["claim"]["since_ms"]), (200, False, since))
            status, body = call_json(self.hub, "POST", "/api/fleet/claim",
                                     {"node": "auto-a", "session": "s3", "force": True}, headers=OP)
            self.assertEqual((status, body["claim"]["session"]), (200, "s3"))
            call_json(self.hub, "POST", "/api/fleet/claim", {"node": "auto-a", "session": "s3", "release": True},
                      headers=OP)
        finally:
            agent.close()

    def test_a_hello_endpoint_without_its_id_is_named(self):
        agent = Agent(self.hub, {"node": "e12", "os": "linux", "endpoints": [{"type": "camera"}]})
        agent.closed.wait(10)
        self.assertEqual(agent.first_reply,
                         {"error": "hello 의 endpoints[0].id 가 없습니다(0부터 4294967295까지의 정수여야 합니다)"})
        self.assertNotIn("e12", self.nodes())

    def test_device_key_and_its_name(self):
        with open(os.path.join(self.hub.data_dir, "fleet-keys.json"), "w") as fh:
            json.dump({"keyed": "keyed-device-key"}, fh)
        wrong = Agent(self.hub, {"node": "other", "os": "linux"}, key="keyed-device-key")
        wrong.closed.wait(5)
        self.assertEqual(wrong.first_reply, {"error": "이 열쇠는 keyed 전용입니다"})
        right = Agent(self.hub, {"node": "keyed", "os": "linux"}, key="keyed-device-key")
        try:
            wait_for(lambda: "keyed" in self.nodes())
        finally:
            right.close()
        stranger = Agent(self.hub, {"node": "x", "os": "linux"}, key="nope")
        self.assertEqual(stranger.first_reply, 401)

    def test_tunnel_request_leaves_a_denial_line(self):
        status, body = call_json(self.hub, "GET", "/api/fleet/nodes", headers={**OP, "cf-connecting-ip": "198.51.100.7"})
        self.assertEqual(status, 403)
        # Denial lines are written off the loop, just after the answer.
        wait_for(lambda: {"ip": "198.51.100.7", "why": "터널로 온 조작"} in [line["what"] for line in audit_lines(self.hub)],
                 what="the denial line")


def pipelined(hub, requests, timeout=60):
    """Writes every request head on one connection at once and reads until as many answers have come (counted by
    their status lines) or the hub closes; gives the status codes."""
    sock = socket.create_connection(("127.0.0.1", hub.port), timeout=timeout)
    try:
        writer = threading.Thread(target=sock.sendall, args=(b"".join(requests),), daemon=True)
        writer.start()
        received = b""
        deadline = time.monotonic() + timeout
        while len(re.findall(rb"HTTP/1\.1 \d{3} ", received)) < len(requests) and time.monotonic() < deadline:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            received += chunk
        writer.join(timeout)
        return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", received)]
    finally:
        sock.close()


class FleetBounds(unittest.TestCase):
    """What an outside caller or a node can grow: frames, the replay cache, the audit log; each on a hub of its own,
    so that the memory readings are its own."""

    def setUp(self):
        self.hub = Hub({"TAVREL_TOKEN": TOKEN})
        self.pid = self.hub.proc.pid

    def tearDown(self):
        self.hub.close()

    def nodes(self):
        return node_views(self, self.hub)

    def test_a_large_frame_other_than_a_result_is_refused_by_its_size(self):
        agent = Agent(self.hub, {"node": "big", "os": "linux"})
        try:
            wait_for(lambda: "big" in self.nodes())
            before = status_kib(self.pid, "VmHWM")
            # 16 Mi small numbers in 32 MiB of text: parsed, they would take many times that.
            text = '{"m":"attr","attrs":{"big":[' + ",".join(["0"] * (16 * 1024 * 1024 - 64)) + "]}}"
            asyncio.run_coroutine_threadsafe(agent.ws.send(text), agent.loop).result(20)
            agent.closed.wait(20)
            self.assertEqual(agent.first_reply, {"error": "결과가 아닌 말은 1 MiB까지입니다"})
            started = time.monotonic()
            self.assertEqual(call_json(self.hub, "GET", "/api/fleet/nodes", headers=OP)[0], 200)
            self.assertLess(time.monotonic() - started, 2.0)
            # The frame's bytes are read, not parsed: the peak grows by about the frame, not by a tree of it.
            grown_mib = (status_kib(self.pid, "VmHWM") - before) / 1024
            self.assertLess(grown_mib, 256, grown_mib)
            self.assertEqual(self.nodes()["big"]["attrs"], {})
        finally:
            agent.close()

    def test_result_frames_are_read_only_for_their_call_and_within_the_budget(self):
        """Four nodes each send, for a call, a 32 MiB result frame for no call (16 Mi small numbers, which would
        take about a GiB once built) and then the answer (32 MiB of text): the frames nobody waits for are dropped
        unread, the answers are read within the body budget and reach their callers, the peak stays far below the
        bound the frames would need, and the owner is served all along."""
        hub = Hub({"TAVREL_TOKEN": TOKEN, **SMALL_QUARANTINE})
        try:
            limit = 32 * 1024 * 1024
            numbers = ",".join(["0"] * (16 * 1024 * 1024 - 64))
            answer_text = "d" * (limit - 100)
            agents = {}

            def answering(name):
                async def answer(frame):
                    stray = '{"m":"result","id":%d,"data":[%s]}' % (frame["id"] + 10 ** 9, numbers)
                    assert len(stray) <= limit
                    await agents[name].ws.send(stray)
                    return {"ok": True, "data": answer_text}
                return answer

            names = [f"big{i}" for i in range(4)]
            for name in names:
                agents[name] = Agent(hub, {"node": name, "os": "linux"}, answer=answering(name))
            wait_for(lambda: set(names) <= set(node_views(self, hub)), what="the four nodes")
            before_kib = status_kib(hub.proc.pid, "VmHWM")
            replies, delays = {}, []
            done = threading.Event()

            def one_call(name):
                status, _, body = call(hub, "POST", "/api/fleet/call",
                                       {"verb": "read", "node": name, "timeout_s": 300}, headers=OP, timeout=300)
                replies[name] = (status, body)

            def owner():
                while not done.is_set():
                    started = time.monotonic()
                    status, _, _ = call(hub, "GET", "/api/fleet/status", headers=OP, timeout=60)
                    delays.append((status, time.monotonic() - started))
                    time.sleep(0.05)

            watcher = threading.Thread(target=owner, daemon=True)
            watcher.start()
            callers = [threading.Thread(target=one_call, args=(name,), daemon=True) for name in names]
            for t in callers:
                t.start()
            for t in callers:
                t.join(300)
            done.set()
            watcher.join(60)
            for name in names:
                status, body = replies[name]
                self.assertEqual(status, 200, body[:200])
                reply = json.loads(body)
                self.assertEqual((reply["node"], reply["ok"], len(reply["data"])), (name, True, len(answer_text)))
            grown_mib = (status_kib(hub.proc.pid, "VmHWM") - before_kib) / 1024
            # Built, the stray frames alone would take about 4 GiB; read and answered, the four calls peak at their
            # frames, their answers and the answers' text.
            self.assertLess(grown_mib, 600, grown_mib)
            self.assertTrue(delays)
            self.assertEqual({status for status, _ in delays}, {200})
            self.assertLess(max(delay for _, delay in delays), 10.0, delays)
            self.assertEqual(hub.output().count("fleet: 노드의 답을 읽을 자리가 없어"), 0)
        finally:
            for agent in agents.values():
                agent.close()
            hub.close()

    def test_the_replay_cache_keeps_the_newest_replies_within_its_bound(self):
        calls = []

        async def answer(frame):
            calls.append(frame["args"]["n"])
            return {"ok": True, "data": "d" * (4 * 1024 * 1024)}

        agent = Agent(self.hub, {"node": "cache", "os": "linux"}, answer=answer)
        try:
            wait_for(lambda: "cache" in self.nodes())
            for n in range(24):  # 96 MiB of replies against a bound of 64 MiB
                status, _, _ = call(self.hub, "POST", "/api/fleet/call",
                                    {"verb": "read", "node": "cache", "args": {"n": n}, "request_id": f"r-{n}"},
                                    headers=OP)
                self.assertEqual(status, 200)
            self.assertEqual(len(calls), 24)
            # The newest are replayed without reaching the node; the oldest went and run again.
            status, _, body = call(self.hub, "POST", "/api/fleet/call",
                                   {"verb": "read", "node": "cache", "args": {"n": 99}, "request_id": "r-23"},
                                   headers=OP)
            self.assertEqual((status, len(calls)), (200, 24))
            self.assertEqual(json.loads(body)["data"], "d" * (4 * 1024 * 1024))
            status, _, _ = call(self.hub, "POST", "/api/fleet/call",
                                {"verb": "read", "node": "cache", "args": {"n": 100}, "request_id": "r-0"}, headers=OP)
            self.assertEqual((status, calls[-1]), (200, 100))
        finally:
            agent.close()

    def test_a_burst_of_refused_requests_keeps_the_act_lines_and_bounds_the_warnings(self):
        status, grant = call_json(self.hub, "POST", "/api/fleet/grants",
                                  {"subject": "ci", "privilege": "view", "nodes": ["*"]}, headers=OP)
        self.assertEqual(status, 200, grant)
        head = (b"GET /api/fleet/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\ncf-connecting-ip: 9.9.9.9\r\n\r\n")
        statuses = pipelined(self.hub, [head] * 3000)
        self.assertEqual(len(statuses), 3000)
        self.assertEqual(set(statuses), {403})
        lines = audit_lines(self.hub)
        self.assertEqual([l["verb"] for l in lines if l["verb"] != "denied"], ["grant"])
        denials = [l for l in lines if l["verb"] == "denied"]
        self.assertLessEqual(len(denials), 10)
        self.assertLessEqual(self.hub.output().count("fleet: 거부"), 10)
        status, body = call_json(self.hub, "GET", "/api/fleet/audit?n=1000", headers=OP)
        self.assertIn("grant", [e["verb"] for e in body["entries"]])


class FleetMembership(unittest.TestCase):
    def test_one_fleet_updated_per_burst(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN})
        try:
            events = EventStream(hub.base, headers=OP)
            agents = [Agent(hub, {"node": f"burst-{i}", "os": "linux"}) for i in range(3)]
            events.until(lambda n, d: n == "fleet_updated")
            # The three attachments were one burst: nothing more comes.
            events.resp.fp.raw._sock.settimeout(1.0)
            with self.assertRaises(OSError):
                events.next()
            for agent in agents:
                agent.close()
            events.close()
        finally:
            hub.close()


class FleetRetiredToken(unittest.TestCase):
    def test_retired_hub_token_leaves_a_denial_line(self):
        old = "retired-fleet-token-0123456789abcdef"
        first = Hub({"TAVREL_TOKEN": old})
        data = first.data
        first.data = None  # keep the folder for the next hub
        first.close()
        second = Hub({"TAVREL_TOKEN": TOKEN}, data_dir=first.data_dir)
        try:
            status, _, _ = call(second, "GET", "/api/fleet/status", headers={"Authorization": f"Bearer {old}"})
            self.assertEqual(status, 401)
            def retired_line():
                return any(line.get("what", {}).get("why", "").startswith("교체된 옛 토큰") for line in audit_lines(second))
            wait_for(retired_line, what="the denial of the retired token")
        finally:
            second.close()
            data.cleanup()


if __name__ == "__main__":
    unittest.main()
