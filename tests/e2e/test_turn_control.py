"""The send queue, stopping an answer and handing a thread over, through the real binary with the stand-in `claude`
program. A prompt with fake:slow keeps its answer streaming until it is interrupted."""
import json
import os
import re
import tempfile
import time
import unittest

from client import EventStream, call, call_json, send, streamed_text, wait_settled
from hub import Hub, fake_claude_env, json_lines, log_lines, wait_for

STOP_NOTICE = "🛑 사용자가 중단했습니다."
THREAD_GONE = {"error": "갈래가 없어졌어요. 목록을 새로 고쳐 주세요"}
QUEUE_FULL = {"error": "줄이 꽉 찼습니다(50개)"}
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class TurnControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.fake_log = os.path.join(cls.work.name, "fake-claude.jsonl")
        cls.hub = Hub(fake_claude_env(FAKE_CLAUDE_LOG=cls.fake_log, FAKE_CLAUDE_SLOW_S="60",
                                      TAVREL_WORK_DIR=cls.work.name))

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.work.cleanup()

    def setUp(self):
        self.stream = EventStream(self.hub.base)
        self.assertEqual(self.stream.next()[0], "reset")

    def tearDown(self):
        self.stream.close()

    def fake_events(self, kind):
        return [e for e in json_lines(self.fake_log) if e["event"] == kind]

    def start_slow_turn(self):
        """A new thread whose answer is streaming (its first text has arrived); gives (thread id, agent id)."""
        sent = send(self.hub, "fake:slow 천천히 길게 답해 줘")
        tid, agent = sent["thread"]["id"], sent["agent_message"]["id"]
        self.stream.until(lambda name, d: name == "message_delta" and d["message_id"] == agent)
        return tid, agent

    def stop(self, tid):
        self.assertEqual(call_json(self.hub, "POST", f"/api/threads/{tid}/cancel"),
                         (200, {"cancelled": True, "restarting": False}))

    def test_messages_wait_in_the_queue_up_to_its_limit(self):
        tid, _ = self.start_slow_turn()
        first = send(self.hub, "줄 1", tid, status=202, queue=True, client_id="queued-once")
        self.assertEqual(list(first), ["item", "queue", "queued", "restarting", "thread"])
        self.assertEqual((first["queued"], first["restarting"], first["thread"]["id"]), (True, False, tid))
        item = first["item"]
        self.assertEqual((item["thread_id"], item["text"], item["client_id"]), (tid, "줄 1", "queued-once"))
        self.assertEqual(first["queue"], [item])
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads/{tid}/queue"), (200, {"items": [item]}))
        status, everything = call_json(self.hub, "GET", "/api/queue")
        self.assertEqual([i for i in everything["items"] if i["thread_id"] == tid], [item])

        # The same client id again: a duplicate of a queued message, with no message ids yet.
        again = send(self.hub, "줄 1", tid, queue=True, client_id="queued-once")
        self.assertEqual((again["duplicate"], again["user_message_id"], again["agent_message_id"],
                          again["thread"]["id"]), (True, None, None, tid))

        items = [item] + [send(self.hub, f"줄 {n}", tid, status=202, queue=True)["item"] for n in range(2, 51)]
        self.assertEqual(call_json(self.hub, "POST", f"/api/threads/{tid}/messages", {"text": "줄 51", "queue": True}),
                         (429, QUEUE_FULL))
        self.assertTrue(log_lines(self.hub.output(), "줄이 꽉 차 거절한다"))
        status, doc = call_json(self.hub, "GET", f"/api/threads/{tid}/queue")
        self.assertEqual(doc["items"], items)

        # One item out: 204, then 404; under another thread's id it is not found and stays. (Starting the other
        # turn has read every event so far, so the next queue event on the stream is the removal's.)
        other, _ = self.start_slow_turn()
        self.assertEqual(call(self.hub, "DELETE", f"/api/threads/{other}/queue/{items[1]['id']}")[::2], (404, b""))
        self.assertEqual(call(self.hub, "DELETE", f"/api/threads/{tid}/queue/{items[0]['id']}")[::2], (204, b""))
        self.assertEqual(call(self.hub, "DELETE", f"/api/threads/{tid}/queue/{items[0]['id']}")[::2], (404, b""))
        updated = self.stream.until(lambda name, d: name == "queue_updated" and d["thread_id"] == tid)[-1][1]
        self.assertEqual(updated["items"], items[1:])

        # Clearing answers what it removed and announces the empty queue.
        self.assertEqual(call_json(self.hub, "DELETE", f"/api/threads/{tid}/queue"), (200, {"items": items[1:]}))
        updated = self.stream.until(lambda name, d: name == "queue_updated" and d["thread_id"] == tid)[-1][1]
        self.assertEqual(updated["items"], [])
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads/{tid}/queue"), (200, {"items": []}))
        self.assertEqual(call_json(self.hub, "DELETE", f"/api/threads/{tid}/queue"), (200, {"items": []}))
        self.stop(tid)
        self.stop(other)

    def test_stop_ends_the_answer_and_then_sends_the_queue(self):
        tid, agent = self.start_slow_turn()
        send(self.hub, "멈춘 뒤에 보낼 말", tid, status=202, queue=True)
        self.stop(tid)

        events = self.stream.until_ended(agent)
        self.assertIs(events[-1][1]["ok"], False)
        self.assertTrue(streamed_text(events, agent).endswith("\n\n" + STOP_NOTICE))

        # The waiting message goes out as the next turn, and its answer finishes.
        started = self.stream.until(lambda name, d: name == "message_started" and d["message"]["author"] == "agent"
                                    and d["message"]["thread_id"] == tid)[-1][1]
        next_agent = started["message"]["id"]
        events = self.stream.until_ended(next_agent)
        self.assertIs(events[-1][1]["ok"], True)

        messages = wait_settled(self.hub, tid)
        self.assertEqual([(m["author"], m["delivery"]) for m in messages],
                         [("user", "done"), ("agent", "failed"), ("user", "done"), ("agent", "done")])
        self.assertTrue(messages[1]["text"].endswith(STOP_NOTICE), messages[1])
        self.assertEqual(messages[2]["text"], "멈춘 뒤에 보낼 말")
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads/{tid}/queue"), (200, {"items": []}))

        # Nothing runs any more; an unknown thread has nothing to stop either.
        for target in (tid, "no-such-thread"):
            self.assertEqual(call_json(self.hub, "POST", f"/api/threads/{target}/cancel"),
                             (200, {"cancelled": False, "restarting": False}))
        self.assertTrue(any(f"thread_item=\"{tid}\"" in line for line in log_lines(self.hub.output(), "중단 요청")))

    def test_deleting_a_thread_stops_its_answer(self):
        tid, agent = self.start_slow_turn()
        self.assertEqual(call(self.hub, "DELETE", f"/api/threads/{tid}")[::2], (204, b""))
        events = self.stream.until_ended(agent)
        self.assertIs(events[-1][1]["ok"], False)
        self.assertTrue(streamed_text(events, agent).endswith("\n\n🛑 갈래를 지워서 답을 멈췄어요."))
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads/{tid}/messages"),
                         (200, {"attachments": [], "messages": []}))

    def test_handoff_releases_the_engine_process_of_an_idle_thread(self):
        starts_before = len(self.fake_events("start"))
        sent = send(self.hub, "넘겨 줄 대화")
        tid, agent = sent["thread"]["id"], sent["agent_message"]["id"]
        self.stream.until_ended(agent)
        wait_settled(self.hub, tid)
        starts = self.fake_events("start")
        self.assertEqual(len(starts), starts_before + 1)
        pid = starts[-1]["pid"]
        self.assertTrue(process_exists(pid))  # an idle thread keeps its process between turns

        status, doc = call_json(self.hub, "POST", f"/api/threads/{tid}/handoff")
        self.assertEqual(status, 200, doc)
        self.assertEqual(list(doc), ["released", "session_key", "thread", "work_dir"])
        self.assertEqual((doc["released"], doc["thread"]["id"], doc["work_dir"]), (True, tid, self.work.name))
        self.assertRegex(doc["session_key"], UUID)
        # The thread's engine process is taken down (and reaped by the hub).
        deadline = time.monotonic() + 10
        while process_exists(pid):
            self.assertLess(time.monotonic(), deadline, "the engine process did not end")
            time.sleep(0.05)
        self.assertTrue(log_lines(self.hub.output(), "바깥 세션에 넘기려고 엔진 프로세스를 내린다"))

        # The next message starts a new process that resumes the handed-over session.
        agent = send(self.hub, "돌아왔어", tid)["agent_message"]["id"]
        self.assertIs(self.stream.until_ended(agent)[-1][1]["ok"], True)
        argv = self.fake_events("start")[-1]["argv"]
        self.assertEqual(argv[argv.index("--resume") + 1], doc["session_key"])

    def test_handoff_is_refused_while_an_answer_runs(self):
        tid, _ = self.start_slow_turn()
        status, doc = call_json(self.hub, "POST", f"/api/threads/{tid}/handoff")
        self.assertEqual(status, 409, doc)
        self.assertEqual(list(doc), ["released", "session_key", "thread", "work_dir"])
        self.assertEqual((doc["released"], doc["thread"]["id"]), (False, tid))
        self.stop(tid)
        self.assertEqual(call_json(self.hub, "POST", "/api/threads/no-such-thread/handoff"), (404, THREAD_GONE))



class SendsIntoAResumedThread(unittest.TestCase):
    """After a crash the next start resumes the cut answer; sends into that thread while the resumed answer runs
    (each cutting the one before) are each answered, and a stop afterwards frees the thread."""

    def run_sends(self, count):
        from test_startup import THREAD, prepare_cut_answer
        with tempfile.TemporaryDirectory() as data:
            prepare_cut_answer(data)
            hub = Hub(fake_claude_env(FAKE_CLAUDE_SLOW_S="60"), data_dir=data)
            try:
                # The resumed answer is under way before the sends come.
                def resumed():
                    messages = json.loads(call(hub, "GET", f"/api/threads/{THREAD}/messages")[2])["messages"]
                    return len(messages) >= 4
                wait_for(resumed, timeout=20, what="the resumed answer")
                sent = [send(hub, f"{i}번째 말", thread_id=THREAD) for i in range(count)]
                settled = wait_settled(hub, THREAD, timeout=30)
                by_id = {m["id"]: m for m in settled}
                for i, s in enumerate(sent):
                    answer = by_id[s["agent_message"]["id"]]
                    if i == count - 1:
                        self.assertEqual(answer["delivery"], "done", (answer, hub.output()[-4000:]))
                    else:
                        self.assertNotEqual(answer["delivery"], "streaming", answer)
                # The thread answers again afterwards.
                last = send(hub, "fake:slow 한 번 더", thread_id=THREAD)
                self.assertEqual(call_json(hub, "POST", f"/api/threads/{THREAD}/cancel")[1]["cancelled"], True)
                after = send(hub, "이제 답해 줘", thread_id=THREAD)
                settled = wait_settled(hub, THREAD, timeout=30)
                self.assertEqual({m["id"]: m for m in settled}[after["agent_message"]["id"]]["delivery"], "done")
                self.assertNotEqual(last["agent_message"]["id"], after["agent_message"]["id"])
            finally:
                hub.close()

    def test_two_sends(self):
        self.run_sends(2)

    def test_four_sends(self):
        self.run_sends(4)

if __name__ == "__main__":
    unittest.main()
