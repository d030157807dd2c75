"""The card deck through the real binary: the listing with its thread cards, uploads, swipes that send work into
threads (echo engine), the fake knowledge tool `kg` in each of its answers, the bundle of overdue promises and a
deck file that does not read."""
import glob
import json
import os
import stat
import tempfile
import time
import unittest

from client import EventStream, call_json, send, wait_settled
from hub import FAKES, Hub, json_lines, log_lines, wait_for

GONE = "카드가 없어졌어요. 목록을 새로 고쳐 주세요"
DAY = 86_400_000


def clear_path(path):
    """Removes a file, FIFO or empty folder at the path, if there is one."""
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)


def card(ref, title, **fields):
    out = {"source": "slack", "source_ref": ref, "title": title}
    out.update(fields)
    return out


class Cards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.kg_log = os.path.join(cls.tmp.name, "kg.log")
        cls.kg_answer = os.path.join(cls.tmp.name, "kg-answer.json")
        cls.hub = Hub({"TAVREL_ENGINE": "echo", "TAVREL_KG_CMD": os.path.join(FAKES, "kg"),
                       "FAKE_KG_LOG": cls.kg_log, "FAKE_KG_ANSWER": cls.kg_answer})
        cls.deck = os.path.join(cls.hub.data_dir, "cards.json")

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.tmp.cleanup()

    def setUp(self):
        # The echo engine paces its answer a word at a time, and the listing counts running threads: each test waits
        # for the turns it starts (tearDown checks it), and one that failed half-way is waited for here.
        wait_for(lambda: not self.running_threads(), timeout=20, what="no thread running")
        # The deck is read afresh on every request: each test starts from its own file. Whatever another test left at
        # the deck's path goes first (opening a FIFO there for writing would wait for a reader for ever).
        clear_path(self.deck)
        self.write_deck([])
        for path in (self.kg_answer, self.kg_log):
            if os.path.exists(path):
                os.remove(path)

    def tearDown(self):
        self.assertEqual(self.running_threads(), [], "a test left a turn running")

    # ---- helpers ----

    def running_threads(self):
        status, threads = call_json(self.hub, "GET", "/api/threads?limit=500")
        self.assertEqual(status, 200, threads)
        return [t["id"] for t in threads["threads"] if t["state"] == "running"]

    def write_deck(self, cards):
        with open(self.deck, "w", encoding="utf-8") as fh:
            json.dump(cards, fh, ensure_ascii=False)

    def stored(self):
        with open(self.deck, encoding="utf-8") as fh:
            return json.load(fh)

    def stored_card(self, card_id):
        return next(c for c in self.stored() if c["id"] == card_id)

    def listing(self, query=""):
        status, body = call_json(self.hub, "GET", "/api/cards" + query)
        self.assertEqual(status, 200, body)
        return body

    def upload(self, body, status=200):
        got, answer = call_json(self.hub, "POST", "/api/cards", body)
        self.assertEqual(got, status, answer)
        return answer

    def swipe(self, card_id, body, status=200):
        got, answer = call_json(self.hub, "POST", f"/api/cards/{card_id}/swipe", body)
        self.assertEqual(got, status, answer)
        return answer

    def new_thread(self, text):
        thread = send(self.hub, text)["thread"]["id"]
        wait_settled(self.hub, thread)
        return thread

    def thread_card(self, thread):
        return next(c for c in self.listing("?all")["cards"] if c["source"] == "tavrel" and c.get("group") == thread)

    def kg_answers(self, answer):
        with open(self.kg_answer, "w", encoding="utf-8") as fh:
            json.dump(answer, fh)

    # ---- the listing ----

    def test_listing_puts_thread_cards_first_and_counts(self):
        self.upload(card("m1", "급한 일", priority=100))
        one = self.new_thread("카드 목록 첫째")
        two = self.new_thread("카드 목록 둘째")
        listing = self.listing()
        groups = [c.get("group") for c in listing["cards"] if c["source"] == "tavrel"]
        self.assertIn(one, groups)
        self.assertIn(two, groups)
        sources = [c["source"] for c in listing["cards"]]
        self.assertEqual(sources[-1], "slack")
        self.assertEqual(sources[:-1], ["tavrel"] * (len(sources) - 1))
        self.assertEqual(listing["total"], len(listing["cards"]))
        self.assertEqual(listing["running"], 0)
        self.assertEqual(sorted(listing), ["cards", "learned", "now_ms", "rev", "running", "total"])

        empty = self.listing("?limit=0")
        self.assertEqual((empty["cards"], empty["total"]), ([], listing["total"]))
        self.assertEqual(len(self.listing("?limit=1")["cards"]), 1)
        self.upload(card("m2", "끝난 일"))
        call_json(self.hub, "POST", f"/api/cards/{self.stored()[-1]['id']}/done")
        for query in ("?all", "?all=", "?all=0&limit=1"):
            whole = self.listing(query)
            self.assertEqual(len(whole["cards"]), len(self.stored()), query)
            self.assertIn("done", [c["status"] for c in whole["cards"]], query)

    def test_changes_are_announced_on_the_event_stream(self):
        stream = EventStream(self.hub.base)
        try:
            self.upload(card("ev1", "알림"))
            listing = self.listing()
            # Another change may be announced first (the thread cards follow a turn that just ended a moment later).
            events = stream.until(lambda name, data: name == "cards_updated" and data["rev"] == listing["rev"])
            self.assertEqual(events[-1][1]["count"], listing["total"])
        finally:
            stream.close()

    # ---- uploads ----

    def test_uploads_merge_by_source_and_reference(self):
        first = self.upload(card("u1", "하나"))["ids"]
        self.assertEqual(len(first), 1)
        self.assertEqual(len(first[0]), 36)
        pair = self.upload([card("u2", "둘"), card("u3", "셋", id="my-id")])["ids"]
        self.assertEqual(pair[1], "my-id")
        again = self.upload(card("u1", "하나 고침", status="done"))["ids"]
        self.assertEqual(again, first)
        merged = self.stored_card(first[0])
        self.assertEqual((merged["title"], merged["status"]), ("하나 고침", "pending"))
        uploaded = lambda: [c for c in self.stored() if c["source"] == "slack"]
        self.assertEqual(len(uploaded()), 3)
        for bad in ({"source": "slack", "source_ref": "x"}, {}, [card("ok", "t"), {"title": "x"}]):
            self.assertEqual(self.upload(bad, 400), {"error": "카드 형식이 맞지 않아요"})
        self.assertEqual(self.upload([]), {"ids": []})
        self.assertEqual(self.upload([card("d1", "a", id="dup"), card("d2", "b", id="dup")], 400),
                         {"error": "카드 id `dup` 가 겹쳐요"})
        self.assertEqual(self.upload(card("d3", "c", id="my-id"), 400), {"error": "카드 id `my-id` 가 겹쳐요"})
        self.assertEqual(len(uploaded()), 3)
        self.assertIn("카드 형식이 어긋났다", self.hub.output())

    def test_an_option_number_beyond_a_32_bit_float_is_refused(self):
        kept = self.upload(card("f1", "하나", options=[{"label": "a", "kind": "reply", "confidence": 0.5}]))["ids"]
        with open(self.deck, "rb") as fh:
            before = fh.read()
        for field in ("confidence", "fit"):
            for number in (8.9e38, -3.5e38):
                with self.subTest(field=field, number=number):
                    body = [card("f2", "둘", options=[{"label": "b", "kind": "reply", field: number}])]
                    self.assertEqual(self.upload(body, 400), {"error": "카드 형식이 맞지 않아요"})
        with open(self.deck, "rb") as fh:
            self.assertEqual(fh.read(), before)  # nothing stored, the stored card as it was
        # The largest 32-bit float itself still fits.
        self.upload(card("f3", "셋", options=[{"label": "c", "kind": "reply", "confidence": 3.4028234663852886e38}]))
        self.assertEqual(self.stored_card(kept[0])["options"][0]["confidence"], 0.5)

    def test_a_stored_number_beyond_a_32_bit_float_is_kept_as_it_was(self):
        # A deck file holding such a number (a hand edit, an older hub) keeps it through an upload of another card.
        with open(self.deck, "w", encoding="utf-8") as fh:
            fh.write('[{"id":"big","source":"slack","source_ref":"b","title":"큰 수",'
                     '"options":[{"label":"a","kind":"reply","confidence":8.9e38,"fit":0.123456789}]}]')
        self.upload(card("other", "다른 카드"))
        with open(self.deck, encoding="utf-8") as fh:
            text = fh.read()
        self.assertIn('"fit": 0.123456789,', text)
        self.assertIn('"confidence": 8.9e38', text)
        self.assertNotIn("null", text)
        [big] = [c for c in self.listing("?all=1")["cards"] if c["id"] == "big"]
        self.assertEqual(big["options"][0]["confidence"], 8.9e38)

    # ---- swipes that send work ----

    def test_right_with_a_label_sends_the_work_text_into_the_thread(self):
        thread = self.new_thread("오른쪽으로 밀 갈래")
        learned = self.listing()["learned"]
        shown = self.thread_card(thread)
        label = shown["options"][0]["label"]
        answer = self.swipe(shown["id"], {"dir": "right", "option": 3, "option_label": label, "note": " 빨리 "})
        self.assertEqual(answer["card"]["thread_id"], thread)
        self.assertEqual(answer["thread"]["id"], thread)
        self.assertEqual((answer["card"]["status"], answer["card"]["decided"]), ("running", "right"))
        self.assertEqual(answer["card"]["chosen_kind"], "execute")
        messages = wait_settled(self.hub, thread)
        self.assertTrue(shown["body"])
        expected = (f"[업무 카드 · tavrel] {shown['title']}\n"
                    f"위치: {shown['place']} · 보낸 이: Claude\n"
                    f"원본: tavrel://thread/{thread}\n"
                    f"\n원문:\n{shown['body']}\n"
                    f"상황: {shown['context']['situation']}\n"
                    "\n"
                    f"할 일: 다음을 실행해라 — {label}\n"
                    "답장·발송은 해당 스킬(slack·gmail·gcal)로 원본 스레드에 한다. 결제·삭제·계정 변경은 하지 말고 멈춰서 "
                    "물어라. 끝나면 무엇을 했는지 한 줄로 보고해라.\n"
                    "덧붙임: 빨리")
        users = [m["text"] for m in messages if m["author"] == "user"]
        self.assertEqual(users[-1], expected)
        self.assertEqual(self.listing()["learned"], learned + 1)

    def test_left_archives_a_thread_card_and_dismisses_others(self):
        thread = self.new_thread("왼쪽으로 밀 갈래")
        answer = self.swipe(self.thread_card(thread)["id"], {"dir": "left"})
        self.assertEqual((answer["card"]["status"], answer["card"]["decided"]), ("dismissed", "left"))
        self.assertNotIn("thread", answer)
        _, threads = call_json(self.hub, "GET", "/api/threads")
        marks = [t["marks"] for t in threads["threads"] if t["id"] == thread]
        self.assertTrue(not marks or marks[0]["archived"], marks)
        self.assertNotIn(thread, [c.get("group") for c in self.listing()["cards"]])

        uploaded = self.upload(card("l1", "치울 카드"))["ids"][0]
        answer = self.swipe(uploaded, {"dir": "left"})
        self.assertEqual(answer, {"card": self.stored_card(uploaded)})
        self.assertEqual(answer["card"]["status"], "dismissed")

    def test_down_up_instruct_and_the_gate(self):
        gated = card("g1", "바깥 일", options=[{"label": "보내기", "kind": "reply"}])
        plain, gated_id = self.upload([card("s1", "미룰 일"), gated])["ids"]
        before = time.time() * 1000
        snoozed = self.swipe(plain, {"dir": "down"})["card"]
        self.assertEqual(snoozed["status"], "snoozed")
        self.assertAlmostEqual(snoozed["snooze_until_ms"] - snoozed["updated_at_ms"], 3_600_000)
        self.assertGreaterEqual(snoozed["updated_at_ms"], before - 1000)
        until = int(before) + 10 * DAY
        self.assertEqual(self.swipe(plain, {"dir": "down", "until_ms": until})["card"]["snooze_until_ms"], until)
        self.assertEqual(self.swipe(plain, {"dir": "down", "until_ms": 1000}, 400),
                         {"error": "until_ms 가 지난 시각이에요"})
        self.assertEqual(self.swipe(plain, {"dir": "instruct", "note": "  "}, 400),
                         {"error": "지시가 비었어요. 할 일을 적어 주세요"})
        self.assertEqual(self.swipe(gated_id, {"dir": "right"}, 400),
                         {"error": "바깥으로 나가는 일이라 선택지를 직접 골라 주세요"})
        self.assertEqual(self.swipe(gated_id, {"dir": "right", "option": 4}, 400), {"error": "선택지 4 가 없어요"})
        self.assertEqual(self.stored_card(gated_id)["status"], "pending")

        up = self.swipe(plain, {"dir": "up", "note": "   "})
        thread = up["thread"]["id"]
        self.assertEqual(up["card"]["thread_id"], thread)
        text = [m["text"] for m in wait_settled(self.hub, thread) if m["author"] == "user"][-1]
        self.assertTrue(text.endswith("바깥으로 나가는 행동은 하지 마라."), text)
        self.assertNotIn("덧붙임", text)
        # The next swipe goes to the same thread.
        again = self.swipe(plain, {"dir": "instruct", "note": "정리해"})
        self.assertEqual(again["thread"]["id"], thread)
        text = [m["text"] for m in wait_settled(self.hub, thread) if m["author"] == "user"][-1]
        self.assertIn("할 일(사용자 지시): 정리해", text)

    def test_a_refused_send_leaves_the_card_pending(self):
        long_id = "c" * 120
        self.upload(card("long", "긴 카드", id=long_id))
        self.assertEqual(self.swipe(long_id, {"dir": "right"}, 400), {"error": "client_id 는 128자까지 쓸 수 있어요"})
        stored = self.stored_card(long_id)
        self.assertEqual(stored["status"], "pending")
        self.assertIn(long_id, [c["id"] for c in self.listing()["cards"]])

    def test_a_send_into_a_thread_that_is_gone_is_refused_like_the_send_routes(self):
        uploaded = self.upload(card("gone", "없어진 갈래의 카드"))["ids"][0]
        cards = self.stored()
        for c in cards:
            if c["id"] == uploaded:
                c["thread_id"] = "no-such-thread"
        self.write_deck(cards)
        self.assertEqual(self.swipe(uploaded, {"dir": "up"}, 404), {"error": "갈래가 없어졌어요. 목록을 새로 고쳐 주세요"})
        stored = self.stored_card(uploaded)
        self.assertEqual((stored["status"], stored["thread_id"]), ("pending", "no-such-thread"))

    # ---- knowledge-inbox cards ----

    def test_kg_cards_are_decided_by_the_tool(self):
        kg_card = {"source": "kg", "source_ref": "a42", "title": "약속", "options_by": "kg",
                   "options": [{"label": "끝냈음", "kind": "close", "action": "kg:done"},
                               {"label": "빈 동사", "kind": "close", "action": "kg:"}]}
        card_id = self.upload(kg_card)["ids"][0]
        before = self.stored()
        failures = [
            ("refusal", {"stdout": '{"ok": false, "error": "이미 닫힘"}'}, "이미 닫힘"),
            ("refusal without text", {"stdout": '{"ok": "yes"}'}, "kg 가 받아 주지 않았어요"),
            ("not json", {"stdout": "nope", "stderr": "trace\nboom\n"}, "boom"),
            ("nothing", {}, "kg 답을 읽지 못했어요"),
        ]
        for what, answer, error in failures:
            self.kg_answers(answer)
            self.assertEqual(self.swipe(card_id, {"dir": "left", "note": "이유"}, 502), {"error": error}, what)
            self.assertEqual(self.stored(), before, what)
        self.assertEqual(self.swipe(card_id, {"dir": "right", "option_label": "빈 동사"}, 502),
                         {"error": "kg 카드 참조가 이상합니다: a42 "})
        argv = [run["argv"] for run in json_lines(self.kg_log)]
        self.assertEqual(argv, [["card", "a42", "skip", "--why=이유", "--json"]] * len(failures))

        self.kg_answers({"stdout": '{"ok": true, "until_ms": 12345}'})
        snoozed = self.swipe(card_id, {"dir": "left"})["card"]
        self.assertEqual((snoozed["status"], snoozed["snooze_until_ms"]), ("snoozed", 12345))
        self.kg_answers({"stdout": '{"ok": true, "until_ms": "soon"}'})
        done = self.swipe(card_id, {"dir": "right"})
        self.assertEqual(done["card"]["status"], "done")
        self.assertNotIn("thread", done)
        self.assertEqual(json_lines(self.kg_log)[-1]["argv"], ["card", "a42", "done", "--json"])
        runs = len(json_lines(self.kg_log))
        self.assertEqual(self.swipe(card_id, {"dir": "down"})["card"]["status"], "snoozed")
        self.assertEqual(len(json_lines(self.kg_log)), runs)

    def test_a_kg_tool_that_cannot_start(self):
        hub = Hub({"TAVREL_ENGINE": "echo", "TAVREL_KG_CMD": os.path.join(self.hub.data_dir, "no-such-kg")})
        try:
            status, answer = call_json(hub, "POST", "/api/cards", {"source": "kg", "source_ref": "q7", "title": "t"})
            self.assertEqual(status, 200, answer)
            status, answer = call_json(hub, "POST", f"/api/cards/{answer['ids'][0]}/swipe", {"dir": "left"})
            self.assertEqual((status, answer), (502, {"error": "kg 를 띄우지 못했어요. 조금 뒤에 다시 해 주세요"}))
            self.assertTrue(log_lines(hub.output(), "kg 를 띄우지 못했다"))
        finally:
            hub.close()

    def test_the_bundle_of_overdue_promises(self):
        now = int(time.time() * 1000)
        promises = [{"id": f"p{i}", "source": "kg", "source_ref": f"a{i}", "title": f"약속 {i}",
                     "due_ms": now - 20 * DAY - i, "status": "pending", "created_at_ms": 1, "updated_at_ms": 2}
                    for i in range(1, 8)]
        recent = {"id": "fresh", "source": "kg", "source_ref": "a99", "title": "최근", "due_ms": now - 13 * DAY}
        self.write_deck(promises + [recent])
        listing = self.listing()
        ids = [c["id"] for c in listing["cards"]]
        self.assertIn("kg-stale", ids)
        self.assertIn("fresh", ids)
        self.assertFalse(set(ids) & {p["id"] for p in promises})
        bundle = listing["cards"][ids.index("kg-stale")]
        self.assertEqual(bundle["title"], "마감이 14일 넘게 지난 약속 7건")
        self.assertEqual(len(bundle["body"].split("\n")), 5)
        self.assertEqual(self.swipe("kg-stale", {"dir": "up"}, 400),
                         {"error": "묶음 카드는 처리, 보관, 나중에만 할 수 있어요"})

        self.assertEqual(self.swipe("kg-stale", {"dir": "left"}), {"bundle": {"closed": 0, "later": True}})
        later = [c for c in self.stored() if c["id"].startswith("p")]
        self.assertTrue(all(c["status"] == "snoozed" for c in later))
        self.assertTrue(all(c["snooze_until_ms"] - c["updated_at_ms"] == 7 * DAY for c in later))
        self.assertNotIn("kg-stale", [c["id"] for c in self.listing()["cards"]])

        self.write_deck(promises + [recent])
        self.assertEqual(self.swipe("kg-stale", {"dir": "right", "option": 0}), {"bundle": {"closed": 7, "later": False}})
        closed = [c for c in self.stored() if c["id"].startswith("p")]
        self.assertTrue(all((c["status"], c["decided"]) == ("dismissed", "stale") for c in closed))
        logged = wait_for(lambda: log_lines(self.hub.output(), "오래된 kg 약속 일괄 정리"), timeout=20,
                          what="the bundle's log line")
        self.assertIn('closed=7', logged[-1])
        argv = [run["argv"] for run in json_lines(self.kg_log)]
        self.assertEqual(argv, [["card", f"a{i}", "drop", "--why=r:stale", "--json"] for i in range(1, 8)])
        self.assertEqual(self.swipe("kg-stale", {"dir": "right"}), {"bundle": {"closed": 0, "later": False}})

    # ---- done, unknown cards, a bad deck file ----

    def test_done_unknown_and_a_deck_that_does_not_read(self):
        card_id = self.upload(card("z1", "마칠 일"))["ids"][0]
        status, answer = call_json(self.hub, "POST", f"/api/cards/{card_id}/done")
        self.assertEqual((status, answer["card"]["status"]), (200, "done"))
        for path, body in ((f"/api/cards/nope/done", None), ("/api/cards/nope/swipe", {"dir": "left"})):
            self.assertEqual(call_json(self.hub, "POST", path, body), (404, {"error": GONE}))

        with open(self.deck, "w", encoding="utf-8") as fh:
            fh.write('[{"source": "slack", "source_ref": "x"}]')
        self.assertFalse([c for c in self.listing("?all")["cards"] if c["source"] == "slack"])
        kept = glob.glob(self.deck + ".bad-*")
        self.assertEqual(len(kept), 1, kept)
        with open(kept[0], encoding="utf-8") as fh:
            self.assertEqual(fh.read(), '[{"source": "slack", "source_ref": "x"}]')
        self.assertTrue(log_lines(self.hub.output(), "cards.json 을 못 읽었다 — 빈 목록으로 본다"))
        self.upload(card("z2", "새 덱"))
        self.assertEqual([c["source_ref"] for c in self.stored() if c["source"] == "slack"], ["z2"])
        os.remove(kept[0])

    def test_a_folder_or_a_fifo_at_the_deck_path_is_an_error_answer_and_stays(self):
        # No writer ever opens the FIFO: a hub that opened it to read would wait for one and never answer (each
        # call gives up after its own timeout), so an answer at all shows that the hub did not wait.
        cases = (("폴더", lambda: os.mkdir(self.deck), os.path.isdir),
                 ("FIFO", lambda: os.mkfifo(self.deck), lambda p: stat.S_ISFIFO(os.stat(p).st_mode)))
        for kind, make, still in cases:
            with self.subTest(kind):
                clear_path(self.deck)
                make()
                try:
                    for method, path, body in (("GET", "/api/cards", None), ("POST", "/api/cards", card("f1", "t")),
                                               ("POST", "/api/cards/x/swipe", {"dir": "left"})):
                        status, answer = call_json(self.hub, method, path, body)
                        self.assertEqual((status, answer),
                                         (500, {"error": f"카드 파일 자리에 보통 파일이 아닌 것이 있어요 ({kind})"}),
                                         path)
                    self.assertTrue(still(self.deck))
                    self.assertFalse(glob.glob(self.deck + ".bad-*"))
                    warned = log_lines(self.hub.output(), "cards.json 을 읽을 수 없다 — 옮기지 않았다")
                    self.assertTrue(warned and kind in warned[-1], warned)
                finally:
                    clear_path(self.deck)
                    self.write_deck([])

if __name__ == "__main__":
    unittest.main()
