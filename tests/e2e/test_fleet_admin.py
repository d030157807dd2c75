"""Fleet administration against the real binary: enrolment and device tokens through the tunnel, re-enrolment
cutting the old line, grants, labels steering calls, drains and the reconcile loop."""
import asyncio
import json
import os
import threading
import time
import unittest

from client import call_json, EventStream
from hub import Hub
from test_fleet import Agent, OP, TOKEN, audit_lines, wait_for


def ok_answer(fields=None):
    async def answer(frame):
        return {"ok": True, **(fields or {})}
    return answer


class UnwritableState(unittest.TestCase):
    def test_a_change_that_cannot_be_written_is_refused_and_undone(self):
        hub = Hub({"TAVREL_TOKEN": TOKEN})
        self.addCleanup(hub.close)

        def op(method, path, body=None):
            return call_json(hub, method, path, body, headers=OP)

        self.assertEqual(op("POST", "/api/fleet/fabric", {"node": "st-pi", "os": "linux"})[0], 200)
        self.assertEqual(op("POST", "/api/fleet/cordon", {"node": "st-pi", "taint": "repair"})[0], 200)
        self.assertEqual(op("POST", "/api/fleet/label", {"node": "st-pi", "key": "room", "value": "desk"})[0], 200)

        def view():
            return op("GET", "/api/fleet/nodes/st-pi")[1], op("GET", "/api/fleet/grants")[1], \
                op("GET", "/api/fleet/desired")[1]

        before, lines = view(), len(audit_lines(hub))
        # A folder where the state file's temporary copy goes: every save fails.
        blocker = os.path.join(hub.data_dir, "fleet-state.json.tmp")
        os.mkdir(blocker)
        for method, path, body in [
                ("POST", "/api/fleet/cordon", {"node": "st-pi"}),
                ("POST", "/api/fleet/cordon", {"node": "st-pi", "taint": "repair", "on": False}),
                ("POST", "/api/fleet/drain", {"node": "st-pi"}),
                ("POST", "/api/fleet/label", {"node": "st-pi", "key": "room", "value": "attic"}),
                ("POST", "/api/fleet/label", {"node": "st-pi", "key": "room"}),
                ("PUT", "/api/fleet/desired/st-pi", {"attrs": {"vol": 3}}),
                ("POST", "/api/fleet/grants", {"subject": "kim", "privilege": "view", "nodes": ["*"]})]:
            status, answer = op(method, path, body)
            self.assertEqual((status, answer), (500, {"error": "상태를 적지 못했습니다(다시 하세요)"}), (path, body))
            self.assertEqual(view(), before, (path, body))
        self.assertEqual(len(audit_lines(hub)), lines)
        os.rmdir(blocker)
        self.assertEqual(hub.stop(), 0)
        again = Hub({"TAVREL_TOKEN": TOKEN}, data_dir=hub.data_dir)
        self.addCleanup(again.stop)
        detail = call_json(again, "GET", "/api/fleet/nodes/st-pi", headers=OP)[1]
        self.assertEqual((detail["held"], detail["labels"]), (["repair"], {"room": "desk"}))


class FleetAdmin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub({"TAVREL_TOKEN": TOKEN, "TAVREL_RECONCILE_SECS": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def op(self, method, path, body=None, headers=None):
        return call_json(self.hub, method, path, body, headers={**OP, **(headers or {})})

    def enrol(self, node, os_word="linux"):
        status, body = self.op("POST", "/api/fleet/fabric", {"node": node, "os": os_word})
        self.assertEqual(status, 200, body)
        return body

    def reachable(self, node):
        status, body = self.op("GET", "/api/fleet/nodes")
        return any(n["node"] == node and n["reachable"] for n in body["nodes"])

    def test_enrolled_node_attaches_through_the_tunnel_and_re_enrolment_cuts_it(self):
        first = self.enrol("adm-pi", "Linux")
        self.assertFalse(first["rotated"])
        self.assertTrue(first["token"].startswith("adm-pi."))
        tunnel = {"cf-connecting-ip": "203.0.113.9"}
        agent = Agent(self.hub, {"node": "adm-pi", "os": "linux"}, key=first["token"], headers=tunnel)
        events = EventStream(self.hub.base, headers=OP, path="/api/fleet/events")
        try:
            wait_for(lambda: self.reachable("adm-pi"))
            status, fabric = self.op("GET", "/api/fleet/fabric")
            self.assertIn({"joined_ms": fabric["nodes"][0]["joined_ms"], "node": "adm-pi", "os": "linux", "up": True},
                          fabric["nodes"])
            self.assertNotIn(first["token"], json.dumps(fabric))

            # A call that waits for an answer that never comes.
            waited = {}

            def waiting_call():
                started = time.monotonic()
                waited["status"], waited["body"] = self.op(
                    "POST", "/api/fleet/call", {"verb": "read", "node": "adm-pi", "args": {"reply": "never"}, "timeout_s": 60})
                waited["took"] = time.monotonic() - started
            caller = threading.Thread(target=waiting_call)
            caller.start()
            wait_for(lambda: agent.frames)
            second = self.enrol("adm-pi")
            self.assertTrue(second["rotated"])
            caller.join(20)
            self.assertEqual(waited["status"], 502, waited)
            self.assertLess(waited["took"], 10)
            self.assertTrue(agent.closed.wait(10))
            down = events.until(lambda n, d: n == "down" and d["node"] == "adm-pi")
            self.assertTrue(down)
            enrolled = events.until(lambda n, d: n == "enroll" and d["node"] == "adm-pi")
            self.assertEqual(enrolled[-1][1]["what"], {"os": "linux", "rotated": True})

            stale = Agent(self.hub, {"node": "adm-pi", "os": "linux"}, key=first["token"], headers=tunnel)
            self.assertEqual(stale.first_reply, 401)
            fresh = Agent(self.hub, {"node": "adm-pi", "os": "linux"}, key=second["token"], headers=tunnel)
            wait_for(lambda: self.reachable("adm-pi"))
            fresh.close()
        finally:
            events.close()
            agent.close()
        for line in audit_lines(self.hub):
            self.assertNotIn(first["token"], json.dumps(line))
            self.assertNotIn(second["token"], json.dumps(line))

    def test_grant_tokens_call_within_their_privilege_and_scope(self):
        agents = [Agent(self.hub, {"node": n, "os": "linux"}) for n in ("g-one", "g-two")]
        try:
            wait_for(lambda: self.reachable("g-two"))
            status, made = self.op("POST", "/api/fleet/grants",
                                   {"subject": "kim", "privilege": "operate", "nodes": ["g-one"]})
            self.assertEqual(status, 200, made)
            grant = {"Authorization": f"Bearer {made['token']}"}
            self.assertEqual(call_json(self.hub, "POST", "/api/fleet/call",
                                       {"verb": "read", "node": "g-one"}, headers=grant)[0], 200)
            self.assertEqual(call_json(self.hub, "POST", "/api/fleet/call",
                                       {"verb": "write", "node": "g-one", "args": {"attr": "x"}}, headers=grant)[0], 403)
            self.assertEqual(call_json(self.hub, "POST", "/api/fleet/call",
                                       {"verb": "read", "node": "g-two"}, headers=grant)[0], 403)
            status, listed = self.op("GET", "/api/fleet/grants")
            self.assertNotIn(made["token"], json.dumps(listed))
            self.assertEqual(self.op("DELETE", "/api/fleet/grants/kim")[0], 200)
            self.assertEqual(call_json(self.hub, "POST", "/api/fleet/call",
                                       {"verb": "read", "node": "g-one"}, headers=grant)[0], 401)
            self.assertEqual(self.op("DELETE", "/api/fleet/grants/kim")[0], 404)
        finally:
            for a in agents:
                a.close()

    def test_a_label_steers_a_selector_call_and_a_drain_waits_for_a_slow_call(self):
        async def slow(frame):
            await asyncio.sleep(0.5)
            return {"ok": True}
        agents = [Agent(self.hub, {"node": "l-a", "os": "linux"}, answer=slow),
                  Agent(self.hub, {"node": "l-b", "os": "linux"}, answer=ok_answer())]
        try:
            wait_for(lambda: self.reachable("l-b"))
            status, labelled = self.op("POST", "/api/fleet/label", {"node": "l-b", "key": "room", "value": "attic"})
            self.assertEqual(labelled, {"labels": {"room": "attic"}, "node": "l-b"})
            status, answer = self.op("POST", "/api/fleet/call", {"verb": "read", "selector": {"room": "attic"}})
            self.assertEqual((status, answer.get("node")), (200, "l-b"), answer)

            slow_call = threading.Thread(target=lambda: self.op("POST", "/api/fleet/call", {"verb": "read", "node": "l-a"}))
            slow_call.start()
            wait_for(lambda: agents[0].frames)
            started = time.monotonic()
            status, drained = self.op("POST", "/api/fleet/drain", {"node": "l-a", "wait_s": 5})
            took = time.monotonic() - started
            slow_call.join(10)
            self.assertEqual(drained, {"drained": True, "held": ["drain"], "inflight": 0, "node": "l-a"})
            self.assertLess(took, 3)
            status, detail = self.op("GET", "/api/fleet/nodes/l-a")
            self.assertEqual(detail["held"], ["drain"])
        finally:
            for a in agents:
                a.close()

    def test_the_loop_applies_a_desired_state_and_backs_off_failures(self):
        async def refuse(frame):
            return {"ok": False}
        agents = [Agent(self.hub, {"node": "r-ok", "os": "linux"}, answer=ok_answer()),
                  Agent(self.hub, {"node": "r-bad", "os": "linux"}, answer=refuse)]
        try:
            wait_for(lambda: self.reachable("r-bad"))
            for node in ("r-ok", "r-bad"):
                status, body = self.op("PUT", f"/api/fleet/desired/{node}", {"attrs": {"vol": 3}})
                self.assertEqual(body, {"attrs": {"vol": 3}, "node": node})

            def reconcile_lines(node):
                status, body = self.op("GET", f"/api/fleet/audit?node={node}&n=100")
                return [e for e in body["entries"] if e.get("who") == "reconcile"]
            ok_lines = wait_for(lambda: reconcile_lines("r-ok"))
            self.assertEqual(ok_lines[0]["ok"], True)
            self.assertEqual(agents[0].frames[0]["verb"], "write")
            self.assertEqual(agents[0].frames[0]["args"], {"attr": "vol", "value": 3})
            bad_lines = wait_for(lambda: reconcile_lines("r-bad"))
            self.assertEqual((bad_lines[0]["ok"], bad_lines[0]["status"]), (False, "answer"))
            # The loop passes every second; the failed attribute waits 5 s before its next try. Told by the entries'
            # own times (when each try ended): on a loaded machine an entry can reach the audit seconds after its try.
            first = min(e["ts"] for e in bad_lines)
            time.sleep(max(0.0, (first + 2500) / 1000 - time.time()))
            self.assertEqual([e["ts"] for e in reconcile_lines("r-bad") if e["ts"] < first + 5000], [first])
            self.assertEqual(len(reconcile_lines("r-ok")), 1)
            status, listed = self.op("GET", "/api/fleet/desired")
            self.assertEqual(listed["desired"]["r-ok"]["drift"], [])
            self.assertEqual(listed["desired"]["r-bad"]["drift"], [{"have": None, "key": "vol", "want": 3}])
        finally:
            for a in agents:
                a.close()


if __name__ == "__main__":
    unittest.main()
