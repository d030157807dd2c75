"""Card collection through the real binary: the cards worker follows finished answers (echo engine), the card
model is the fake `claude` in its card mode, link titles come from real `curl` against the local JSON server, and
the machine-wide lock is the real lock file. These hubs collect, so the cases run one after the other."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from client import EventStream, call_json, send, wait_settled
from hub import FAKES, Hub, json_lines, log_lines, wait_for

CARD_PROMPT = "아래는 타브렐 갈래"


class CollectingHub:
    """A hub with collection on (TAVREL_SCHEDULES empty), the echo engine, and the fake card model."""

    def __init__(self, **extra):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = self.tmp.name
        os.makedirs(os.path.join(self.data, ".tavrel"))
        self.claude_log = os.path.join(self.data, "claude.log")
        env = {"TAVREL_ENGINE": "echo", "TAVREL_SCHEDULES": "", "TAVREL_TITLE_MODEL": "off",
               "TAVREL_CLAUDE_BIN": os.path.join(FAKES, "claude"), "FAKE_CLAUDE_LOG": self.claude_log}
        env.update(extra)
        self.hub = Hub(env, data_dir=self.data)

    def close(self):
        self.hub.close()
        self.tmp.cleanup()

    def card_starts(self, needle=""):
        return [e for e in json_lines(self.claude_log)
                if e["event"] == "start" and len(e["argv"]) > 1 and e["argv"][1].startswith(CARD_PROMPT)
                and needle in e["argv"][1]]

    def deck(self):
        path = os.path.join(self.data, "cards.json")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)

    def cards_of(self, thread_id):
        """The collected cards of the thread (its stub, "<id>:stub", is the deck's own)."""
        return [c for c in self.deck() if c.get("source_ref", "").startswith(thread_id + ":")
                and not c["source_ref"].endswith(":stub")]

    def collected(self, thread_id, timeout=60):
        """The thread's collected cards, once there are some. A run is started only by answers that end while no
        run of this hub is going, so every few seconds another answer is sent to start one."""
        deadline = time.monotonic() + timeout
        poked = time.monotonic()
        while True:
            cards = self.cards_of(thread_id)
            if cards:
                return cards
            if time.monotonic() > deadline:
                raise AssertionError(f"no card for {thread_id}")
            if time.monotonic() - poked > 4:
                self.answered("깨우기")
                poked = time.monotonic()
            time.sleep(0.05)

    def plan_cache(self):
        path = os.path.join(self.data, ".tavrel", "cards-plan-cache.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)

    def answered(self, text):
        thread = send(self.hub, text)["thread"]["id"]
        wait_settled(self.hub, thread)
        return thread

    def thread(self, thread_id):
        _, body = call_json(self.hub, "GET", "/api/threads")
        return next(t for t in body["threads"] if t["id"] == thread_id)


class JsonServer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "json_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{self.proc.stdout.readline().strip()}"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Collection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = JsonServer()
        cls.c = CollectingHub()

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.close()

    def test_an_answer_with_links_and_a_question_gets_one_model_card_once(self):
        base = self.server.base
        events = EventStream(self.c.hub.base)
        try:
            text = (f"링크 카드\nPDF:\n{base}/files/report.bin\n페이지도 열었다\n{base}/page/redirect.\n배포할까요?")
            thread = self.c.answered(text)
            cards = self.c.collected(thread)
            # The notice of the merged deck carries the revision the listing has now.
            _, listing = call_json(self.c.hub, "GET", "/api/cards")
            events.until(lambda name, data: name == "cards_updated" and data.get("rev") == listing["rev"])
        finally:
            events.close()
        self.assertEqual(len(cards), 1)
        card = cards[0]
        self.assertEqual(card.get("options_by", ""), "model")
        self.assertEqual(card["title"], self.c.thread(thread)["title"])
        self.assertEqual([o["label"] for o in card["options"]], ["계획대로 진행", "검토 요청"])
        self.assertEqual(card["tags"], ["검토"])
        self.assertTrue(card["needs_review"])
        host = base.split("//", 1)[1]
        self.assertEqual(card["artifacts"], [
            {"kind": "link", "url": f"{base}/files/report.bin", "title": f"링크 · 보고 서 · {host}"},
            {"kind": "link", "url": f"{base}/page/redirect", "title": f"링크 · 가짜 & 페이지 · {host}"},
        ])

        starts = self.c.card_starts("링크 카드")
        self.assertEqual(len(starts), 1)
        argv = starts[0]["argv"]
        self.assertEqual(argv[0], "-p")
        self.assertEqual(argv[2:], ["--model", "claude-haiku-5-5", "--max-turns", "1", "--tools", "",
                                    "--setting-sources", "", "--disable-slash-commands", "--strict-mcp-config",
                                    "--no-session-persistence", "--system-prompt", "지시대로 JSON 하나만 답한다."])
        self.assertEqual(starts[0]["cwd"], "/tmp")

        # Another answer starts another run: this thread is not asked for again.
        other = self.c.answered("다른 갈래")
        self.c.collected(other)
        self.assertEqual(len(self.c.card_starts("링크 카드")), 1)
        self.assertEqual(len(self.c.cards_of(thread)), 1)

    def test_a_rejected_reply_gives_the_fallback_card_and_is_cached_as_null(self):
        for marker in ("card:badkinds", "card:two", "card:nothing"):
            thread = self.c.answered(f"거절 {marker}\n다시 돌려 볼까요?")
            card = self.c.collected(thread)[0]
            self.assertEqual(card.get("options_by", ""), "", marker)
            self.assertEqual([o["kind"] for o in card["options"]], ["execute"], marker)
            self.assertEqual(card["context"]["ask"], "다시 돌려 볼까요?", marker)
        self.assertGreaterEqual(list(self.c.plan_cache().values()).count(None), 3)

    def test_exit_status_one_still_gives_the_plan(self):
        thread = self.c.answered("종료 card:exit1")
        card = self.c.collected(thread)[0]
        self.assertEqual(card.get("options_by", ""), "model")

    def test_a_finished_submission_archives_the_thread(self):
        done = self.c.answered("제출했습니다\n**제출상태：완료**")
        far = self.c.answered("제출상태：완료\n1\n2\n3\n4\n5\n6")
        wait_for(lambda: self.c.thread(done)["marks"]["archived"], what="the archive")
        self.c.collected(far)
        self.assertFalse(self.c.thread(far)["marks"]["archived"])
        # The echo engine repeats the question, so both finished messages carry the marker: one line each.
        lines = [l for l in log_lines(self.c.hub.output(), "제출 완료 표지 — 갈래를 보관했다") if done in l]
        self.assertEqual(len(lines), 2)
        self.assertEqual([l for l in log_lines(self.c.hub.output(), "제출 완료 표지 — 갈래를 보관했다") if far in l], [])

    def test_a_thread_of_forty_thousand_four_byte_characters_still_starts_the_model(self):
        # The question and its echo: about 38,000 characters of transcript, over 150 KB, more than one program
        # argument may hold.
        thread = self.c.answered("큰글 " + "😀" * 19_000)
        self.c.collected(thread)
        self.assertEqual(len(self.c.card_starts("갈래 제목: 큰글")), 1)
        self.assertEqual(log_lines(self.c.hub.output(), "카드 모델 실패"), [])

    def test_a_lock_held_elsewhere_stops_the_run(self):
        # flock hands the locked file to sleep: the whole group is ended afterwards.
        lock = os.path.join(self.c.data, "cards-collect.lock")
        holder = subprocess.Popen(["flock", "-w", "20", lock, "sleep", "30"], start_new_session=True)
        try:
            wait_for(lambda: subprocess.run(["flock", "-n", lock, "true"]).returncode != 0, what="the lock")
            thread = self.c.answered("잠금 시험")
            wait_for(lambda: log_lines(self.c.hub.output(), "다른 수집이 잠금을 쥐고 있다"), what="the INFO line")
            self.assertEqual(self.c.cards_of(thread), [])
            self.assertEqual(self.c.card_starts("잠금 시험"), [])
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()


class ModelFailure(unittest.TestCase):
    def test_a_model_that_cannot_start_gives_the_fallback_card_and_is_asked_again(self):
        c = CollectingHub(TAVREL_CLAUDE_BIN="/nonexistent/claude")
        try:
            thread = c.answered("실패 시험")
            card = c.collected(thread)[0]
            self.assertEqual(card.get("options_by", ""), "")
            self.assertEqual(card["tags"], ["정리"])
            self.assertEqual(c.plan_cache(), {})
            # Not cached: every later run asks again (and warns again).
            warns = [w for w in log_lines(c.hub.output(), "카드 모델 실패") if "실패 시험" in w]
            self.assertGreaterEqual(len(warns), 1)
        finally:
            c.close()


class Shutdown(unittest.TestCase):
    def test_a_run_in_flight_at_shutdown_leaves_no_model_running(self):
        c = CollectingHub(FAKE_CLAUDE_ONESHOT_SLEEP_S="60")
        try:
            send(c.hub, "느린 모델 card:slow")
            start = wait_for(lambda: c.card_starts("느린 모델"), what="the card model")[0]
            c.hub.stop()
            with self.assertRaises(ProcessLookupError):
                os.kill(start["pid"], 0)
        finally:
            c.close()


class CollectionOff(unittest.TestCase):
    def test_markers_are_honoured_without_runs(self):
        for extra in ({"TAVREL_SCHEDULES": None}, {"TAVREL_THREAD_ID": "t-outer"}):
            c = CollectingHub(**extra)
            try:
                done = c.answered("끝\n제출상태:완료")
                wait_for(lambda: c.thread(done)["marks"]["archived"], what=f"the archive {extra}")
                c.answered("또 하나")
                time.sleep(0.5)
                self.assertEqual(c.card_starts(), [], extra)
                self.assertEqual([x for x in c.deck() if x.get("options_by", "") == "model"], [], extra)
            finally:
                c.close()


if __name__ == "__main__":
    unittest.main()
