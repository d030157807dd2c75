"""A fleet grant revoked while its call waits for a node: the call is answered 403 "권한 토큰이 회수됐습니다" at the
wait's next pass, not with the wait's 409 when its minute is over."""
import json
import threading
import time
import unittest

from client import call, call_json
from hub import Hub
from test_fleet import OP, TOKEN

# The hub's own period (docs/api.md, POST /api/fleet/call): a waiting call looks again every 500 ms. The revocation
# is seen at the first pass after it; the bound leaves that pass three more for a loaded machine.
CALL_PASS_S = 0.5
REVOKED_BOUND_S = 4 * CALL_PASS_S
WAIT_S = 60
REVOKED = "권한 토큰이 회수됐습니다"
IN_PROGRESS = "같은 request_id 호출이 아직 진행 중입니다"


class RevokedGrantCall(unittest.TestCase):
    def setUp(self):
        self.hub = Hub({"TAVREL_TOKEN": TOKEN})
        self.addCleanup(self.hub.close)

    def test_a_call_waiting_for_a_node_ends_403_soon_after_its_grant_is_revoked(self):
        hub = self.hub
        status, made = call_json(hub, "POST", "/api/fleet/grants",
                                 {"subject": "kim", "privilege": "operate", "nodes": ["*"]}, headers=OP)
        self.assertEqual(status, 200, made)
        grant = {"Authorization": f"Bearer {made['token']}"}
        # No node is enrolled, so the call waits its whole minute unless the revocation ends it.
        attempt = 0
        while True:
            attempt += 1
            request_id = f"waiting-{attempt}"
            body = {"verb": "read", "os": "linux", "wait_s": WAIT_S, "request_id": request_id}
            answer = {}

            def waiting_call():
                status, _, raw = call(hub, "POST", "/api/fleet/call", body, headers=grant, timeout=WAIT_S + 30)
                answer["at"] = time.monotonic()
                answer["status"], answer["body"] = status, json.loads(raw) if raw else None

            caller = threading.Thread(target=waiting_call, daemon=True)
            caller.start()
            # The same request id, asked while the first call waits, is refused as still in progress: then the
            # first call is in its wait. Asked before the first call was read, it runs (and ends at once, with no
            # wait) in its place: the attempt is then made again with another id.
            status, probe = call_json(hub, "POST", "/api/fleet/call", {**body, "wait_s": 0}, headers=grant)
            if (status, probe) == (409, {"error": IN_PROGRESS}):
                break
            caller.join(WAIT_S + 30)
            self.assertLess(attempt, 5, (status, probe))

        status, revoked = call_json(hub, "DELETE", "/api/fleet/grants/kim", headers=OP)
        self.assertEqual(status, 200, revoked)
        revoked_at = time.monotonic()
        caller.join(WAIT_S + 30)
        self.assertIn("at", answer, "the waiting call was not answered")
        self.assertEqual((answer["status"], answer["body"]), (403, {"error": REVOKED}))
        self.assertLess(answer["at"] - revoked_at, REVOKED_BOUND_S)
        # The grant's token is refused from then on, at the head of the request.
        self.assertEqual(call_json(hub, "POST", "/api/fleet/call", {"verb": "read"}, headers=grant)[0], 401)


if __name__ == "__main__":
    unittest.main()
