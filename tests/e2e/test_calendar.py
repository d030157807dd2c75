"""The calendar and the knowledge inbox through the real binary: the calendar command, the fake Google (reached
through the real curl), the fake `kg`, and a hub that has no Google login."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

from client import call_json
from hub import FAKES, Hub, json_lines

NOT_LOGGED_IN = "구글 캘린더에 로그인돼 있지 않아요. 허브 PC 에서 다시 로그인해 주세요"
NOT_FOUND = "일정을 찾지 못했어요. 새로 고친 뒤 다시 해 주세요"
EVENTS = "/calendar/v3/calendars/primary/events"


class CalendarCommand(unittest.TestCase):
    """A hub whose calendar is served by the fake calendar command."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.tmp.name, "cal.log")
        cls.answers = os.path.join(cls.tmp.name, "answers.json")
        cls.hub = Hub({"TAVREL_CALENDAR_CMD": os.path.join(FAKES, "calendar-command"),
                       "FAKE_CAL_LOG": cls.log, "FAKE_CAL_ANSWERS": cls.answers})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.tmp.cleanup()

    def setUp(self):
        if os.path.exists(self.answers):
            os.remove(self.answers)
        # Each test starts from an empty cache: a write empties it.
        call_json(self.hub, "DELETE", "/api/calendar/events/reset")

    def runs(self):
        return json_lines(self.log)

    def test_listing_is_stamped_and_cached(self):
        before = len(self.runs())
        status, first = call_json(self.hub, "GET", "/api/calendar")
        self.assertEqual(status, 200)
        self.assertEqual(first["ok"], True)
        self.assertEqual(first["events"][0]["id"], "cmd1")
        self.assertNotIn("note", first)
        self.assertRegex(first["rev"], r"^[0-9a-f]{1,16}$")
        status, second = call_json(self.hub, "GET", "/api/calendar")
        self.assertEqual(second, first)
        self.assertEqual(len(self.runs()), before + 1)
        self.assertEqual(self.runs()[-1]["argv"], [])

    def test_writes_go_to_the_command_and_empty_the_cache(self):
        call_json(self.hub, "GET", "/api/calendar")
        cases = [
            ("POST", "/api/calendar/events", {"title": "회의", "start": "2025-03-15T10:00:00+09:00"},
             {"event": {"start": "2025-03-15T10:00:00+09:00", "title": "회의"}, "id": None, "op": "create"}),
            ("PATCH", "/api/calendar/events/e_1-x", ["any", "value"],
             {"event": ["any", "value"], "id": "e_1-x", "op": "update"}),
            ("DELETE", "/api/calendar/events/e_1-x", None, {"event": None, "id": "e_1-x", "op": "delete"}),
        ]
        for method, path, body, sent in cases:
            status, answer = call_json(self.hub, method, path, body)
            self.assertEqual((status, answer), (200, {"ok": True}), path)
            last = self.runs()[-1]
            self.assertEqual(last["argv"], ["write"])
            self.assertEqual(json.loads(last["stdin"]), sent)
            self.assertEqual(last["stdin"], json.dumps(sent, ensure_ascii=False, sort_keys=True, separators=(",", ":")))
        before = len(self.runs())
        call_json(self.hub, "GET", "/api/calendar")
        self.assertEqual(len(self.runs()), before + 1)  # fetched again

    def test_a_bad_id_runs_nothing(self):
        before = len(self.runs())
        status, answer = call_json(self.hub, "DELETE", "/api/calendar/events/abc.def")
        self.assertEqual((status, answer), (200, {"error": NOT_FOUND, "ok": False}))
        self.assertEqual(len(self.runs()), before)

    def test_a_failed_fetch_with_nothing_cached(self):
        with open(self.answers, "w", encoding="utf-8") as fh:
            json.dump({"read": {"stdout": '{"ok": false, "error": "캘린더 점검 중"}'}}, fh)
        status, answer = call_json(self.hub, "GET", "/api/calendar")
        self.assertEqual((status, answer), (200, {"error": "캘린더 점검 중", "events": [], "ok": False}))


class FakeGoogle:
    """tests/fakes/google_server.py with its config and request log in a folder."""

    def __init__(self, folder):
        self.config = os.path.join(folder, "google.json")
        self.log = os.path.join(folder, "google.log")
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "google_server.py"), self.config, self.log],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:" + self.proc.stdout.readline().strip()

    def requests(self):
        return json_lines(self.log)

    def close(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


class CalendarGoogle(unittest.TestCase):
    """A hub without a calendar command: Google Calendar through the curl wrapper that points at the fake."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.google = FakeGoogle(cls.tmp.name)
        cls.token = os.path.join(cls.tmp.name, "token.json")
        cls.hub = Hub({"TAVREL_CURL": os.path.join(FAKES, "google-curl"), "FAKE_GOOGLE_BASE": cls.google.base,
                       "GCAL_TOKEN": cls.token})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.google.close()
        cls.tmp.cleanup()

    def write_token(self, token, expiry):
        with open(self.token, "w", encoding="utf-8") as fh:
            json.dump({"token": token, "expiry": expiry, "refresh_token": "r1", "client_id": "c",
                       "client_secret": "s+/", "token_uri": self.google.base + "/token", "scopes": ["calendar"]}, fh)
        os.chmod(self.token, 0o600)

    def test_listing_refreshes_an_expired_token_and_maps_the_events(self):
        self.write_token("old", "2020-01-01T00:00:00Z")
        status, answer = call_json(self.hub, "GET", "/api/calendar")
        self.assertEqual(status, 200)
        self.assertEqual(answer["ok"], True)
        self.assertEqual([e["id"] for e in answer["events"]], ["e1-2"])  # e1-1 is cancelled
        self.assertEqual(answer["events"][0]["title"], "일정 1-2")
        with open(self.token, encoding="utf-8") as fh:
            text = fh.read()
        saved = json.loads(text)
        self.assertTrue(saved["token"].startswith("tok-"))
        self.assertEqual(saved["scopes"], ["calendar"])
        self.assertEqual(text, json.dumps(saved, sort_keys=True, separators=(",", ":")))
        self.assertEqual(stat.S_IMODE(os.stat(self.token).st_mode), 0o600)
        self.assertEqual(os.listdir(self.tmp.name).count("token.json"), 1)
        self.assertFalse([n for n in os.listdir(self.tmp.name) if n.endswith(".tmp")])
        listed = [r for r in self.google.requests() if r["path"] == EVENTS and r["method"] == "GET"]
        self.assertEqual(listed[-1]["headers"]["authorization"], "Bearer " + saved["token"])

    def test_writes_reach_google(self):
        self.write_token("good", "2099-01-01T00:00:00Z")
        status, created = call_json(self.hub, "POST", "/api/calendar/events",
                                    {"title": "회의", "start": "2025-03-15T10:00:00+09:00",
                                     "end": "2025-03-15T11:00:00+09:00"})
        self.assertEqual(status, 200)
        self.assertEqual(created["ok"], True)
        self.assertEqual(created["event"]["id"], "new-1")
        self.assertEqual(created["event"]["start"], "2025-03-15T10:00:00+09:00")
        sent = self.google.requests()[-1]
        self.assertEqual((sent["method"], sent["path"]), ("POST", EVENTS))
        self.assertEqual(json.loads(sent["body"])["start"], {"dateTime": "2025-03-15T10:00:00+09:00",
                                                             "timeZone": "Asia/Seoul"})
        status, changed = call_json(self.hub, "PATCH", "/api/calendar/events/new-1", {"title": "바뀜"})
        self.assertEqual((changed["ok"], changed["event"]["title"]), (True, "바뀜"))
        self.assertEqual(self.google.requests()[-1]["method"], "PATCH")
        status, removed = call_json(self.hub, "DELETE", "/api/calendar/events/new-1")
        self.assertEqual((status, removed), (200, {"ok": True}))
        self.assertEqual(self.google.requests()[-1]["path"], EVENTS + "/new-1")


class CalendarWithoutLogin(unittest.TestCase):
    """A new user's hub: no calendar command and no token file."""

    def test_the_not_logged_in_text(self):
        hub = Hub()
        try:
            status, answer = call_json(hub, "GET", "/api/calendar")
            self.assertEqual((status, answer), (200, {"error": NOT_LOGGED_IN, "events": [], "ok": False}))
            status, answer = call_json(hub, "POST", "/api/calendar/events", {"title": "x"})
            self.assertEqual((status, answer), (200, {"error": NOT_LOGGED_IN, "ok": False}))
            self.assertIn("구글 캘린더 인증 토큰이 없다", hub.output())
        finally:
            hub.close()


class KnowledgeInbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.tmp.name, "kg.log")
        cls.hub = Hub({"TAVREL_KG_CMD": os.path.join(FAKES, "kg"), "FAKE_KG_LOG": cls.log})

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.tmp.cleanup()

    def runs(self):
        return [r["argv"] for r in json_lines(self.log)]

    def test_listing_is_cached_per_project_and_a_decision_empties_it(self):
        status, first = call_json(self.hub, "GET", "/api/kg/inbox?proj=e2e")
        self.assertEqual(status, 200)
        self.assertEqual(first["argv"], ["inbox", "list", "--json", "-n", "100", "--proj", "e2e"])
        before = len(self.runs())
        self.assertEqual(call_json(self.hub, "GET", "/api/kg/inbox?proj=e2e")[1], first)
        self.assertEqual(len(self.runs()), before)
        status, decided = call_json(self.hub, "POST", "/api/kg/inbox", {"ids": [3, 5], "ok": True, "why": " 둘 다 "})
        self.assertEqual(decided["argv"], ["inbox", "ok", "3", "5", "--why=둘 다", "--json"])
        call_json(self.hub, "GET", "/api/kg/inbox?proj=e2e")
        self.assertEqual(len(self.runs()), before + 2)

    def test_refusals(self):
        before = len(self.runs())
        self.assertEqual(call_json(self.hub, "GET", "/api/kg/inbox?proj=-x"),
                         (200, {"error": "프로젝트 이름이 맞지 않아요", "items": [], "ok": False}))
        self.assertEqual(call_json(self.hub, "POST", "/api/kg/inbox", {"ids": [], "ok": False}),
                         (200, {"error": "번호가 비었거나 너무 많아요", "ok": False}))
        self.assertEqual(len(self.runs()), before)


if __name__ == "__main__":
    unittest.main()
