"""Host access against the real binary: status, processes, the macOS-only routes on a machine without macOS tools,
the phone note, browser profiles, limits and the usage report after answers of the fake `claude`."""
import hashlib
import hmac
import json
import os
import subprocess
import time
import unittest

from client import call, call_json, send, wait_settled
from hub import SharedHubCase, fake_claude_env

TOKEN = "host-e2e-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}

ROUTES = [
    ("GET", "/api/host", None),
    ("GET", "/api/host/procs", None),
    ("GET", "/api/chrome/profiles", None),
    ("GET", "/api/mac/power", None),
    ("POST", "/api/mac/power", {"action": "on"}),
    ("GET", "/api/screen.jpg", None),
    ("POST", "/api/screen/click", {"x": 0.5, "y": 0.5}),
    ("POST", "/api/screen/type", {"text": "hi"}),
    ("POST", "/api/screen/key", {"key": "a"}),
    ("GET", "/api/adb-port", None),
    ("POST", "/api/adb-port", {"ip": "192.168.0.7", "port": 37099}),
    ("GET", "/api/limits", None),
    ("GET", "/api/usage", None),
]


def meminfo_kb(key):
    with open("/proc/meminfo") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class HostRoutes(SharedHubCase):
    hub_settings = fake_claude_env(TAVREL_TOKEN=TOKEN, PATH="/usr/bin:/bin")

    def test_every_route_wants_the_token(self):
        before = call(self.hub, "GET", "/api/adb-port", headers=AUTH)
        self.assertIn(before[0], (200, 404), before)
        for method, path, body in ROUTES:
            with self.subTest(path=path, method=method):
                status, doc = call_json(self.hub, method, path, body)
                self.assertEqual(status, 401)
                self.assertEqual(doc, {"error": "토큰이 필요해요"})
        # The refused POST stored nothing: the phone's note is as it was (none, or another test's).
        self.assertEqual(call(self.hub, "GET", "/api/adb-port", headers=AUTH)[::2], before[::2])

    def test_status_agrees_with_the_machine_and_is_kept(self):
        status, first = call_json(self.hub, "GET", "/api/host", headers=AUTH)
        self.assertEqual(status, 200)
        self.assertEqual(first["os"], "linux")
        self.assertEqual(first["mem_total_mb"], meminfo_kb("MemTotal") // 1024)
        self.assertEqual(first["cpu_cores"], os.cpu_count())
        self.assertLessEqual(0, first["cpu_pct"])
        self.assertLessEqual(first["cpu_pct"], 100)
        df = subprocess.run(["df", "-k", "--output=target,size", self.hub.data_dir], capture_output=True,
                            text=True, check=True).stdout.splitlines()[-1].split()
        self.assertEqual(first["disk_mount"], df[0])
        self.assertEqual(first["disk_total_gb"], int(df[1]) // (1024 * 1024))
        self.assertNotIn("load1", first)
        # Within 15 s the same answer comes back without a new reading.
        for _ in range(3):
            _, again = call_json(self.hub, "GET", "/api/host", headers=AUTH)
            self.assertEqual(again, first)

    def test_process_list_holds_the_hub(self):
        status, doc = call_json(self.hub, "GET", "/api/host/procs?top=60", headers=AUTH)
        self.assertEqual(status, 200)
        names = [p["name"] for p in doc["procs"]]
        self.assertIn("tavrel", names)
        self.assertLessEqual(len(names), 60)
        mine = next(p for p in doc["procs"] if p["name"] == "tavrel")
        self.assertGreater(mine["mem_mb"], 0)
        self.assertEqual(call(self.hub, "GET", "/api/host/procs?top=x", headers=AUTH)[0], 400)

    def test_the_screen_picture_takes_the_hub_token_from_its_query_and_no_view_token(self):
        view = hmac.new(TOKEN.encode(), b"tavrel-view-v1", hashlib.sha256).hexdigest()
        no_screen = "화면 기록 권한이 없어요. 시스템 설정의 개인정보 보호에서 화면 기록에 tavrel-server 를 추가해 주세요"
        cases = [
            (f"/api/screen.jpg?w=320&token={TOKEN}", 503, no_screen),  # let in: no screen tools on this machine
            (f"/api/screen.jpg?w=320&token={view}", 401, "토큰이 필요해요"),
            (f"/api/host?token={TOKEN}", 401, "토큰이 필요해요"),
            (f"/api/host?token={view}", 401, "토큰이 필요해요"),
            (f"/api/threads?token={view}", 401, "토큰이 필요해요"),
        ]
        for path, want_status, text in cases:
            with self.subTest(path=path.replace(TOKEN, "<hub>").replace(view, "<view>")):
                status, doc = call_json(self.hub, "GET", path)
                self.assertEqual((status, doc), (want_status, {"error": text}))

    def test_macos_routes_answer_their_texts_here(self):
        cases = [
            ("GET", "/api/screen.jpg", None, 503,
             "화면 기록 권한이 없어요. 시스템 설정의 개인정보 보호에서 화면 기록에 tavrel-server 를 추가해 주세요"),
            ("POST", "/api/screen/click", {"x": 0.5, "y": 0.5}, 503, "화면 크기를 읽지 못했어요. 다시 해 주세요"),
            ("POST", "/api/screen/key", {"key": "a b"}, 400, "모르는 키예요"),
            ("POST", "/api/screen/key", {"key": "return"}, 503, "키를 보내지 못했어요. 다시 눌러 주세요"),
            ("GET", "/api/mac/power", None, 503, "이 기기에는 전원 스크립트가 없습니다"),
            ("POST", "/api/mac/power", {"action": "Off"}, 400, "action 은 off 또는 on 입니다"),
        ]
        for method, path, body, want_status, text in cases:
            with self.subTest(path=path, body=body):
                status, doc = call_json(self.hub, method, path, body, AUTH)
                self.assertEqual(status, want_status)
                self.assertEqual(doc, {"error": text})
        status, doc = call_json(self.hub, "POST", "/api/screen/type", {"text": "hi"}, AUTH)
        self.assertEqual(status, 503)
        self.assertTrue(doc["error"])  # the system's text: no typing tool here
        self.assertEqual(call_json(self.hub, "POST", "/api/screen/type", {"text": ""}, AUTH), (200, {"ok": True}))
        self.assertEqual(call_json(self.hub, "GET", "/api/chrome/profiles", headers=AUTH), (200, {"profiles": []}))
        self.assertEqual(call_json(self.hub, "GET", "/api/limits", headers=AUTH), (200, {"ok": False}))
        leftovers = [n for n in os.listdir("/tmp") if n.startswith(f"tavrel-screen-{self.hub.proc.pid}-")]
        self.assertEqual(leftovers, [])

    def test_phone_note(self):
        status, stored = call_json(self.hub, "POST", "/api/adb-port", {"ip": "10.1.2.3", "port": 5555, "at": 5}, AUTH)
        self.assertEqual(status, 200)
        self.assertGreater(stored["at"], 1_600_000_000_000)
        self.assertEqual(call_json(self.hub, "GET", "/api/adb-port", headers=AUTH), (200, stored))
        with open(os.path.join(self.hub.data_dir, "adb.json")) as fh:
            text = fh.read()
        self.assertEqual(text, json.dumps(stored, indent=2))
        self.assertEqual(call_json(self.hub, "POST", "/api/adb-port", {"ip": "x", "port": 0}, AUTH),
                         (400, {"error": "port 가 0 입니다"}))

    def test_usage_shows_the_answers_of_the_fake_claude(self):
        sent = send(self.hub, "사용량 보고서 시험", headers=AUTH)
        thread = sent["thread"]["id"]
        wait_settled(self.hub, thread, headers=AUTH)
        deadline = time.monotonic() + 10
        while True:
            status, report = call_json(self.hub, "GET", "/api/usage?days=1", headers=AUTH)
            self.assertEqual(status, 200)
            if any(t["thread_id"] == thread for t in report["recent"]) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(report["daily"]), 1)
        turn = next(t for t in report["recent"] if t["thread_id"] == thread)
        self.assertEqual(turn["prompt"], "사용량 보고서 시험")
        self.assertGreater(turn["total"], 0)
        self.assertGreaterEqual(report["totals"]["count"], 1)
        self.assertEqual(list(report.keys()),
                         ["generated_ms", "days", "totals", "daily", "threads", "top", "recent", "flags"])


if __name__ == "__main__":
    unittest.main()
