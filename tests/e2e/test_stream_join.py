"""Clients that join an answer while it streams: on `reset` they reload the thread's messages and join the page to
the stream by the page's X-Last-Event-Id header, as docs/api.md says. Each must end with exactly the stored text,
whenever it joined and however long its reload took: plain SSE clients, and pages in headless Chromium with
EventSource and fetch (skipped without chromium; scripts/setup.sh installs it)."""
import http.server
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from client import EventStream, call, send, wait_settled
from hub import Hub, fake_claude_env, free_port, wait_for

PIECES = 400
PIECE_MS = 8  # an answer of about 3.2 s


def seq_of(event_id):
    boot, _, seq = event_id.rpartition("-")
    return boot, int(seq)


def start_answer(hub):
    """A thread whose second answer (many pieces on a steady schedule) has begun to stream: (thread id, answer id)
    once its first piece is out."""
    thread_id = send(hub, "시작")["thread"]["id"]
    wait_settled(hub, thread_id)
    watcher = EventStream(hub.base, path=f"/api/events?thread={thread_id}")
    try:
        answer_id = send(hub, "시계 fake:clock", thread_id)["agent_message"]["id"]
        watcher.until(lambda name, data: name == "message_delta" and data["message_id"] == answer_id)
    finally:
        watcher.close()
    return thread_id, answer_id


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
                if self.messages[self.answer_id]["delivery"] != "streaming":
                    return True  # it ended before the page was read: no more of it comes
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
        thread_id, answer_id = start_answer(self.hub)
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


# A page that does what docs/api.md says with EventSource and fetch, and posts the answer's text to its own origin
# once the answer has ended.
PAGE = """<!doctype html><meta charset="utf-8"><script type="module">
const p = new URLSearchParams(location.search);
const hub = p.get("hub"), thread = p.get("thread"), answer = p.get("answer");
let messages = new Map(), mark = 0, kept = [], joined = [], reported = false;
const seqOf = (id) => Number(id.slice(id.lastIndexOf("-") + 1));
function report() {
  if (reported) return;
  reported = true;
  events.close();
  const m = messages.get(answer);
  fetch("/result", {method: "POST", body: JSON.stringify({text: m.text, delivery: m.delivery, joined})});
}
function apply(name, data) {
  if (name === "message_started") messages.set(data.message.id, data.message);
  else if (name === "message_delta") messages.get(data.message_id).text += data.delta;
  else if (name === "message_ended") {
    messages.get(data.message_id).delivery = data.ok ? "done" : "failed";
    if (data.message_id === answer) report();
  }
}
function take(name, data, id) {
  if (kept) { kept.push([name, data, id]); return; }
  if (seqOf(id) <= mark) return;
  apply(name, data);
}
async function reload() {
  kept = [];
  const r = await fetch(`${hub}/api/threads/${thread}/messages`, {cache: "no-store"});
  mark = seqOf(r.headers.get("x-last-event-id"));
  const page = await r.json();
  messages = new Map(page.messages.map((m) => [m.id, m]));
  const m = messages.get(answer);
  joined.push([m.delivery, m.text.length]);
  const backlog = kept;
  kept = null;
  for (const [name, data, id] of backlog) take(name, data, id);
  if (m.delivery !== "streaming") report();
}
const events = new EventSource(`${hub}/api/events?thread=${thread}`);
events.addEventListener("reset", () => { reload(); });
for (const name of ["message_started", "message_delta", "message_ended"]) {
  events.addEventListener(name, (e) => take(name, JSON.parse(e.data), e.lastEventId));
}
</script>"""


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page and keeps what the pages post."""

    def __init__(self):
        self.results = []
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = PAGE.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with server.lock:
                    server.results.append(data)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", free_port()), Handler)


def chromium_program():
    return os.environ.get("TAVREL_CHROMIUM") or shutil.which("chromium")


@unittest.skipUnless(chromium_program(), "chromium is not installed (Debian package chromium, or TAVREL_CHROMIUM)")
class BrowserPagesJoiningWhileAnswerStreams(unittest.TestCase):
    PAGES = 4

    @classmethod
    def setUpClass(cls):
        cls.pages = PageServer()
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        origin = f"http://127.0.0.1:{cls.pages.server_address[1]}"
        # A longer answer: a browser takes a while to start on a loaded machine.
        cls.hub = Hub(fake_claude_env(FAKE_CLAUDE_CLOCK_PIECES="1200", FAKE_CLAUDE_CLOCK_MS=str(PIECE_MS),
                                      TAVREL_CORS_ORIGINS=origin))
        cls.origin = origin

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.pages.shutdown()
        cls.pages.server_close()

    def open_page(self, url, folder):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={folder}"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium does not start as root without it
        # In a process group of its own, so that its helpers (renderers, the zygote, the crash handler) go with it.
        return subprocess.Popen([chromium_program()] + flags + [url], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    @staticmethod
    def close_browser(browser):
        """Ends the browser's whole process group and waits until none of it is left (its helpers write into the
        profile folder until they are gone, and the folder is removed after)."""
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()

        def group_gone():
            try:
                os.killpg(browser.pid, 0)
            except ProcessLookupError:
                return True
            return False

        wait_for(group_gone, timeout=20, what="the browser's helper processes to end")

    def test_pages_opened_at_random_moments_end_with_the_stored_text(self):
        rng = random.Random()
        thread_id, answer_id = start_answer(self.hub)
        url = f"{self.origin}/?hub={self.hub.base}&thread={thread_id}&answer={answer_id}"
        browsers = []
        with tempfile.TemporaryDirectory() as profiles:
            opened = threading.Event()

            def open_all():
                for i in range(self.PAGES):
                    threading.Event().wait(rng.uniform(0, 0.8))
                    browsers.append(self.open_page(url, os.path.join(profiles, str(i))))
                opened.set()

            opener = threading.Thread(target=open_all)
            opener.start()
            try:
                opener.join(timeout=60)
                self.assertTrue(opened.is_set())
                wait_for(lambda: len(self.pages.results) == self.PAGES, timeout=120, what="every page's report")
            finally:
                opener.join(timeout=60)
                for b in browsers:
                    self.close_browser(b)
        stored = next(m for m in wait_settled(self.hub, thread_id) if m["id"] == answer_id)
        self.assertEqual(stored["delivery"], "done")
        for i, result in enumerate(self.pages.results):
            with self.subTest(page=i, joined=result["joined"]):
                self.assertEqual(result["delivery"], "done")
                self.assertEqual(result["text"], stored["text"])


if __name__ == "__main__":
    unittest.main()
