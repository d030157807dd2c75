"""Signed tokens against the real binary: a committed device token lists threads, a tampered one gets the
key-mismatch text, an expired console-user token gets 401 and no audit line; a broken identity file stops the
start."""
import json
import os
import tempfile
import unittest

from client import call_json
from hub import BINARY, Hub, run_on_free_port

VECTORS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tokens",
                                        "vectors.json"))
HUB_TOKEN = "hub-token-of-the-console-tests"
KEY_MISMATCH = "기기 열쇠가 맞지 않아요. 앱에서 다시 연결해 주세요"


def vectors():
    with open(VECTORS, encoding="utf-8") as fh:
        return json.load(fh)


def identity_file(data_dir, text=None):
    v = vectors()
    if text is None:
        text = json.dumps({**v["issuer"], "pairing": {"tenant": "acme"}, "office": "강남점"})
    with open(os.path.join(data_dir, "hub-identity.json"), "w", encoding="utf-8") as fh:
        fh.write(text)


class SignedTokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        identity_file(cls.data.name)
        cls.hub = Hub({"TAVREL_TOKEN": HUB_TOKEN}, data_dir=cls.data.name)
        cls.tokens = vectors()["tokens"]

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.data.cleanup()

    def bearer(self, token):
        return {"Authorization": "Bearer " + token}

    def test_a_device_token_lists_threads_and_a_tampered_one_is_refused(self):
        device = self.tokens["device"]  # expires in 2100
        status, body = call_json(self.hub, "GET", "/api/threads", headers=self.bearer(device))
        self.assertEqual(status, 200, body)
        tampered = device[:-4] + ("AAAA" if not device.endswith("AAAA") else "BBBB")
        status, body = call_json(self.hub, "GET", "/api/threads", headers=self.bearer(tampered))
        self.assertEqual((status, body), (401, {"error": KEY_MISMATCH}))

    def test_an_expired_console_token_is_refused_without_an_audit_line(self):
        status, body = call_json(self.hub, "GET", "/api/threads",
                                 headers=self.bearer(self.tokens["console_expired_long_ago"]))
        self.assertEqual((status, body), (401, {"error": "기기 열쇠가 만료됐어요. 앱을 다시 열면 새 열쇠를 받아요"}))
        self.assertFalse(os.path.exists(os.path.join(self.data.name, "console-audit.jsonl")))
        status, body = call_json(self.hub, "GET", "/api/console/audit", headers=self.bearer(HUB_TOKEN))
        self.assertEqual((status, body), (200, {"intact": True, "items": [], "total": 0}))

    def test_me_with_the_hub_token_shows_the_office(self):
        status, body = call_json(self.hub, "GET", "/api/console/me", headers=self.bearer(HUB_TOKEN))
        self.assertEqual((status, body), (200, {"code": None, "office": "강남점", "user": None}))


class BrokenIdentity(unittest.TestCase):
    def test_a_broken_identity_file_stops_the_start_naming_it(self):
        with tempfile.TemporaryDirectory() as data:
            identity_file(data, '{"issuer_ed25519_key": "short"}')
            done = run_on_free_port([BINARY], data)
            self.assertEqual(done.returncode, 1)
            self.assertIn(os.path.join(data, "hub-identity.json"), done.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
