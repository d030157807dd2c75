"""The first run through the real binary, as a new user meets it: the onboarding state, applying a persona with
the office answers, the sample threads it makes once, their removal, the browse list, the office profile reaching
the engine, and the catalog and browse files of the data folder."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from client import EventStream, call, call_json, send, wait_settled
from hub import Hub, fake_claude_env, json_lines, log_lines

TAX_CHANNELS = ["기장", "신고", "상담", "고객사", "자유게시판"]
TAX_SAMPLES = ["[예시] 타브렐에 일 맡기는 법", "[예시] 2기 부가세 자료 수집 현황", "[예시] 법인 전환 상담 메모",
               "[예시] 이번 달 신고 납부 일정"]
CATEGORY_KEYS = ["chat", "research", "support", "schedule", "docs", "life", "partner", "nearby", "office", "tax",
                 "money", "people", "supply", "order"]
OFFICE_HEAD = ("# 사용자 사무실 정보\n\n타브렐 온보딩에서 사용자가 직접 적은 값이다. 양식 채우기, 문서 작성, 연락에 "
               "먼저 쓰고, 여기 없는 것만 짧게 묻는다.\n\n")
WARN = "데이터 폴더의 starter.json 을 못 읽어 기본판을 쓴다"
MINUTE = 60_000
SAMPLE_GAP = 2_220_000


class OnboardingCase(unittest.TestCase):
    """One hub per test, with the echo engine and its own data folder."""

    settings = {"TAVREL_ENGINE": "echo"}

    def setUp(self):
        self.hub = Hub(self.settings)
        self.addCleanup(self.hub.close)

    def get(self, path):
        status, doc = call_json(self.hub, "GET", path)
        self.assertEqual(status, 200, doc)
        return doc

    def post(self, body):
        status, doc = call_json(self.hub, "POST", "/api/onboarding", body)
        self.assertEqual(status, 200, doc)
        return doc

    def threads(self):
        return {t["id"]: t for t in self.get("/api/threads")["threads"]}

    def data_file(self, name, text):
        with open(os.path.join(self.hub.data_dir, name), "w", encoding="utf-8") as fh:
            fh.write(text)


class FirstRunTest(OnboardingCase):
    def test_a_new_user_picks_a_persona_and_gets_channels_chips_profile_and_samples(self):
        state = self.get("/api/onboarding")
        self.assertEqual((state["done"], state["empty"], state["persona"], state["office"], state["samples"]),
                         (False, True, None, {}, []))
        self.assertEqual([(p["id"], p["sample_count"]) for p in state["personas"]],
                         [("maker", 4), ("labor", 4), ("tax", 4), ("law", 4), ("general", 2)])
        self.assertEqual(sorted(state["personas"][0]), ["channels", "chips", "emoji", "id", "label", "note_hint",
                                                         "sample_count", "summary"])
        self.assertEqual([f["key"] for f in state["fields"]],
                         ["company", "name", "role", "phone", "email", "address", "bizno", "note"])

        stream = EventStream(self.hub.base)
        self.addCleanup(stream.close)
        office = {"company": "  한빛세무회계\n솔바람점 ", "phone": "099-1234-5678", "name": 7, "fax": "02-1"}
        before = int(time.time() * 1000)
        done = self.post({"persona": "tax", "office": office})
        after = int(time.time() * 1000)
        self.assertEqual((done["done"], done["empty"], done["persona"], done["office"]), (True, False, "tax", office))
        self.assertEqual(done["channels"], TAX_CHANNELS)
        ids = done["samples"]
        self.assertEqual(len(ids), 4)

        opened = stream.until(lambda name, data: name == "thread_opened" and data["thread"]["id"] == ids[-1])
        self.assertEqual([d["thread"]["id"] for n, d, _ in opened if n == "thread_opened"], ids)
        self.assertFalse([n for n, _, _ in opened if n in ("message_started", "message_ended")])

        prefs = self.get("/api/prefs")
        self.assertEqual(prefs["channels"], TAX_CHANNELS)
        self.assertEqual([c["이름"] for c in prefs["macros"]], ["자료 미제출", "신고 일정", "상담 메모", "자료 요청"])
        self.assertEqual(prefs["macros"][2]["글"], "아래 상담 내용을 쟁점, 필요한 자료, 예상 세액 영향으로 정리해 줘\n")
        browse = self.get("/api/browse")
        self.assertEqual(browse["order"][:3], ["tax", "office", "chat"])
        self.assertEqual(sorted(browse["order"]), sorted(CATEGORY_KEYS))
        self.assertEqual(len(browse["categories"]), 14)

        with open(os.path.join(self.hub.data_dir, "office.md"), encoding="utf-8") as fh:
            self.assertEqual(fh.read(), OFFICE_HEAD + "- 업종: 세무사\n- 회사 또는 사무소 이름: 한빛세무회계 솔바람점\n"
                                        "- 대표 연락처: 099-1234-5678\n")

        threads = self.threads()
        samples = [threads[i] for i in ids]
        self.assertEqual([t["title"] for t in samples], TAX_SAMPLES)
        channels = [t["marks"].get("channel") for t in samples]
        self.assertEqual(channels, ["자유게시판", "신고", "상담", "기장"])
        first = samples[0]["updated_at_ms"]
        self.assertTrue(before <= first <= after, (before, first, after))
        for i, t in enumerate(samples):
            self.assertEqual((t["state"], t["marks"]["unread"]), ("idle", False))
            self.assertGreaterEqual(t["marks"]["read_at_ms"], t["updated_at_ms"])
            self.assertAlmostEqual(t["updated_at_ms"], first - i * SAMPLE_GAP, delta=after - before)
            messages = self.get(f"/api/threads/{t['id']}/messages")["messages"]
            self.assertEqual([m["author"] for m in messages], ["user", "agent"])
            self.assertEqual([m["created_at_ms"] for m in messages], [t["updated_at_ms"] - MINUTE, t["updated_at_ms"]])
            self.assertTrue(messages[1]["text"].startswith("✅"))
        pinned = subprocess.run(
            ["sqlite3", os.path.join(self.hub.data_dir, "chat.db"), "SELECT id FROM threads WHERE title_pinned=1"],
            check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(sorted(pinned), sorted(ids))

        # Once made, the samples are not made again; removed, they come back with the next apply.
        mine = send(self.hub, "내 갈래")["thread"]["id"]
        wait_settled(self.hub, mine)
        self.assertEqual(self.post({"persona": "tax"})["samples"], ids)
        self.assertEqual(len(self.threads()), 5)
        status, doc = call_json(self.hub, "DELETE", "/api/onboarding/samples")
        self.assertEqual((status, doc), (200, {"deleted": 4}))
        self.assertEqual(list(self.threads()), [mine])
        self.assertEqual(call_json(self.hub, "DELETE", "/api/onboarding/samples"), (200, {"deleted": 0}))
        again = self.post({"persona": "tax", "chips": False, "channels": False})["samples"]
        self.assertEqual(len(again), 4)
        self.assertFalse(set(again) & set(ids))
        self.assertEqual(len(self.get("/api/prefs")["macros"]), 4)  # chips already there are not repeated

    def test_an_unknown_persona_applies_the_last_one_and_bad_bodies_change_nothing(self):
        for body in ({"office": {}}, {"persona": 5}, {"persona": "tax", "samples": "yes"}, b"not json"):
            status, _, text = call(self.hub, "POST", "/api/onboarding", body)
            self.assertTrue(400 <= status < 500, (body, status, text))
        state = self.get("/api/onboarding")
        self.assertEqual((state["done"], state["samples"]), (False, []))
        self.assertFalse(os.path.exists(os.path.join(self.hub.data_dir, "office.md")))

        done = self.post({"persona": "nobody", "office": "not an object", "samples": False})
        self.assertEqual((done["persona"], done["office"], done["samples"]), ("general", {}, []))
        self.assertEqual(done["channels"], ["업무", "거래처", "자유게시판"])
        with open(os.path.join(self.hub.data_dir, "office.md"), encoding="utf-8") as fh:
            self.assertEqual(fh.read(), OFFICE_HEAD + "- 업종: 그 밖의 업무\n")
        self.assertEqual(self.get("/api/browse")["order"], CATEGORY_KEYS)


class DataFolderFilesTest(OnboardingCase):
    def test_an_office_profile_that_cannot_be_written_says_why_without_the_path(self):
        # A folder (not empty) where office.md belongs: the rename over it fails.
        os.makedirs(os.path.join(self.hub.data_dir, "office.md", "inside"))
        status, doc = call_json(self.hub, "POST", "/api/onboarding", {"persona": "tax", "samples": False})
        self.assertEqual((status, doc), (500, {"error": "파일을 저장하지 못했어요 (Is a directory)"}))
        warned = log_lines(self.hub.output(), "office.md 를 저장하지 못했다")
        self.assertEqual(len(warned), 1, self.hub.output())
        self.assertIn("Is a directory", warned[0])
        self.assertIn(self.hub.data_dir, warned[0])
        self.assertEqual(os.listdir(self.hub.data_dir + "/office.md"), ["inside"])

    def test_starter_json_replaces_the_catalog_at_the_next_request(self):
        self.data_file("starter.json", json.dumps({"personas": [
            {"id": "shop", "label": "가게", "channels": ["가게", "[나쁨]"], "browse": ["order", "nope"],
             "samples": [{"title": "[예시] 가게", "turns": [{"who": "user", "text": "안녕"}]}]}]}))
        state = self.get("/api/onboarding")
        self.assertEqual([(p["id"], p["sample_count"], p["channels"]) for p in state["personas"]],
                         [("shop", 1, ["가게", "[나쁨]"])])
        self.assertEqual(state["fields"], [])
        done = self.post({"persona": "shop"})
        self.assertEqual(done["channels"], ["가게"])
        self.assertEqual(self.threads()[done["samples"][0]]["title"], "[예시] 가게")
        self.assertEqual(self.get("/api/browse")["order"][:2], ["order", "chat"])

        self.data_file("starter.json", '{"personas": []}')
        self.assertEqual(len(self.get("/api/onboarding")["personas"]), 5)
        warned = log_lines(self.hub.output(), WARN)
        self.assertEqual(len(warned), 1, warned)
        self.assertIn("업종(personas)이 비어 있다", warned[0])

    def test_browse_json_replaces_the_list_silently_and_an_empty_one_is_an_error(self):
        custom = {"note": "x", "categories": [{"key": "b", "items": []}, {"name": "키 없음"}, {"key": "a"}]}
        self.data_file("browse.json", json.dumps(custom))
        self.assertEqual(self.get("/api/browse"), {"categories": custom["categories"], "order": ["b", "a"]})
        self.data_file("browse.json", '{"categories": {"key": "a"}}')
        self.assertEqual(self.get("/api/browse")["order"], CATEGORY_KEYS)
        self.data_file("browse.json", '{"categories": []}')
        self.assertEqual(call_json(self.hub, "GET", "/api/browse"), (500, {"error": "둘러보기 목록이 비었어요"}))


class OfficeProfileTest(unittest.TestCase):
    def test_the_next_engine_process_gets_the_office_profile(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        log = os.path.join(work.name, "fake-claude.jsonl")
        engine_hub = Hub(fake_claude_env(FAKE_CLAUDE_LOG=log))
        self.addCleanup(engine_hub.close)
        status, _ = call_json(engine_hub, "POST", "/api/onboarding",
                              {"persona": "law", "office": {"company": "바른법률사무소"}, "samples": False})
        self.assertEqual(status, 200)
        tid = send(engine_hub, "안녕")["thread"]["id"]
        wait_settled(engine_hub, tid)
        starts = [e for e in json_lines(log) if e["event"] == "start"]
        self.assertTrue(starts)
        argv = starts[-1]["argv"]
        prompt = argv[argv.index("--append-system-prompt") + 1]
        self.assertTrue(prompt.endswith(OFFICE_HEAD + "- 업종: 변호사\n- 회사 또는 사무소 이름: 바른법률사무소"),
                        prompt[-300:])


if __name__ == "__main__":
    unittest.main()
