"""Clients that join an answer while it streams: on `reset` they reload the thread's messages and join the page to
the stream by the page's X-Last-Event-Id header, as docs/api.md says. Each must end with exactly the stored text,
whenever it joined and however long its reload took."""
import json
import random
import threading
import unittest

from client import EventStream, call, send, wait_settled
from hub import Hub, fake_claude_env

PIECES = 400
PIECE_MS = 8  # an answer of about 3.2 s


def seq_of(event_id):
    boot, _, seq = event_id.rpartition("-")
    return boot, int(seq)


class JoiningClient:
    """A plain SSE client that does what docs/api.md says: on `reset`, keep the events that arrive, reload the
    messages, show the page, then apply the events numbered after the page's mark. It reconnects once with an id of
    another run (a second reset) part way."""

    def __init__(self, hub, thread_id, answer_id, filtered, reload_pause, reconnect_after):
        self.hub, self.thread_id, self.answer_id = hub, thread_id, answer_id
        self.filtered, self.reload_pause, self.reconnect_after = filtered, reload_pause, reconnect_after
        self.messages = {}
        self.joined = []  # (delivery, text) of the answer in each page the client joined
        self.error = None

    def connect(self, last=None):
        path = "/api/events" + (f"?thread={self.thread_id}" if self.filtered else "")
        return EventStream(self.hub.base, headers={"Last-Event-ID": last} if last else {}, path=path)

    def reload(self, stream_boot):
        # Events keep arriving meanwhile: the stream's socket keeps them until the page is shown.
        threading.Event().wait(self.reload_pause)
        status, headers, raw = call(self.hub, "GET", f"/api/threads/{self.thread_id}/messages")
        assert status == 200, (status, raw)
        boot, mark = seq_of(headers["X-Last-Event-Id"])
        assert boot == stream_boot, (boot, stream_boot)
        self.messages = {m["id"]: dict(m) for m in json.loads(raw)["messages"]}
        answer = self.messages.get(self.answer_id)
        if answer:
            self.joined.append((answer["delivery"], answer["text"]))
        return mark

    def apply(self, name, data):
        if name == "message_started":
            self.messages[data["message"]["id"]] = dict(data["message"])
        elif name == "message_delta":
            self.messages[data["message_id"]]["text"] += data["delta"]
        elif name == "message_ended":
            self.messages[data["message_id"]]["delivery"] = "done" if data["ok"] else "failed"

    def follow(self, stream, reconnect):
        """Reads until the answer ends (True) or, with reconnect, until that many deltas were applied (False)."""
        mark, applied = None, 0
        while True:
            name, data, event_id = stream.next()
            if name == "reset":
                boot, _ = seq_of(event_id)
                mark = self.reload(boot)
                continue
            assert mark is not None, "an event before the first reset"
            if event_id is None or seq_of(event_id)[1] <= mark:
                continue
            self.apply(name, json.loads(data))
            if name == "message_ended" and json.loads(data)["message_id"] == self.answer_id:
                return True
            if name == "message_delta":
                applied += 1
                if reconnect is not None and applied >= reconnect:
                    return False

    def run(self):
        try:
            stream = self.connect()
            try:
                ended = self.follow(stream, self.reconnect_after)
            finally:
                stream.close()
            if not ended:
                # An id of another run: the stream begins with a reset again.
                stream = self.connect(last="1-1")
                try:
                    self.follow(stream, None)
                finally:
                    stream.close()
        except BaseException as e:  # reported by the test
            self.error = e

    def text(self):
        return self.messages[self.answer_id]["text"]


class JoiningWhileAnswerStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub(fake_claude_env(FAKE_CLAUDE_CLOCK_PIECES=str(PIECES), FAKE_CLAUDE_CLOCK_MS=str(PIECE_MS)))

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def test_clients_joining_at_random_moments_end_with_the_stored_text(self):
        rng = random.Random()
        thread_id = send(self.hub, "시작")["thread"]["id"]
        wait_settled(self.hub, thread_id)
        watcher = EventStream(self.hub.base, path=f"/api/events?thread={thread_id}")
        try:
            answer_id = send(self.hub, "시계 fake:clock", thread_id)["agent_message"]["id"]
            watcher.until(lambda name, data: name == "message_delta" and data["message_id"] == answer_id)
        finally:
            watcher.close()
        # From the first piece on, clients join at random moments, some slow to reload, some filtered by thread,
        # each reconnecting once part way.
        clients, starters = [], []
        for i in range(12):
            client = JoiningClient(self.hub, thread_id, answer_id, filtered=i % 2 == 0,
                                   reload_pause=rng.choice([0, 0.05, 0.2]), reconnect_after=rng.randint(1, 60))
            clients.append(client)
            starters.append(threading.Timer(rng.uniform(0, 2.0), client.run))
        for t in starters:
            t.start()
        for t in starters:
            t.join(timeout=120)  # a timer's thread runs the client to its end
            self.assertFalse(t.is_alive(), "a client did not see the answer end")
        messages = wait_settled(self.hub, thread_id)
        stored = next(m for m in messages if m["id"] == answer_id)
        self.assertEqual(stored["delivery"], "done")
        self.assertEqual(len(stored["text"].split()), PIECES)
        for i, c in enumerate(clients):
            with self.subTest(client=i, filtered=c.filtered, pause=c.reload_pause):
                self.assertIsNone(c.error, repr(c.error))
                self.assertEqual(c.text(), stored["text"])
                self.assertEqual(c.messages[answer_id]["delivery"], "done")
        # The clients did join mid-answer: some page showed the answer streaming with part of its text.
        self.assertTrue(any(d == "streaming" and 0 < len(t) < len(stored["text"]) for c in clients for d, t in c.joined),
                        [c.joined[:1] for c in clients])


if __name__ == "__main__":
    unittest.main()
