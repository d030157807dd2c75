"""Small HTTP clients for the hub's API: one request at a time, the event stream, and a raw request over a socket."""
import http.client
import json
import socket
import threading
import time
import urllib.parse


def call(hub, method, path, body=None, headers=None, timeout=30):
    """One request. A dict or list body is sent as JSON (with the JSON content type unless one is given); bytes are
    sent as they are. Gives (status, headers, body bytes); error statuses are answers too."""
    url = urllib.parse.urlparse(hub.base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    hdrs = dict(headers or {})
    data = body
    if body is not None and not isinstance(body, bytes):
        data = json.dumps(body).encode("utf-8")
        if not any(k.lower() == "content-type" for k in hdrs):
            hdrs["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def call_json(hub, method, path, body=None, headers=None):
    """Like call, with the body read as JSON (None when empty)."""
    status, _, raw = call(hub, method, path, body, headers)
    return status, (json.loads(raw) if raw else None)


class EventStream:
    """GET /api/events (or another path with its query) read frame by frame."""

    def __init__(self, base, headers=None, timeout=20, path="/api/events"):
        url = urllib.parse.urlparse(base)
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
        self.conn.request("GET", path, headers=headers or {})
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200, self.resp.status
        assert self.resp.getheader("content-type") == "text/event-stream"

    def next(self):
        """The next event as (name, data, id); comments (keep-alives) are skipped."""
        fields = {}
        while True:
            line = self.resp.readline()
            if not line:
                raise EOFError("the stream ended")
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if fields:
                    return fields.get("event", ""), fields.get("data", ""), fields.get("id")
                continue
            if line.startswith(":"):
                continue
            name, _, value = line.partition(": ")
            fields[name] = value

    def until(self, predicate):
        """Every event, data read as JSON, up to and including the first for which predicate(name, data) holds."""
        out = []
        while True:
            name, data, event_id = self.next()
            out.append((name, json.loads(data), event_id))
            if predicate(name, out[-1][1]):
                return out

    def until_ended(self, message_id):
        """Every event up to and including the end of the message."""
        return self.until(lambda name, data: name == "message_ended" and data.get("message_id") == message_id)

    def close(self):
        self.conn.close()


def streamed_text(events, message_id):
    """The answer text as the deltas of one message brought it."""
    return "".join(d["delta"] for name, d, _ in events if name == "message_delta" and d["message_id"] == message_id)


def before_notice(text, notice):
    """The answer's text before the notice its close added: the notice follows a blank line, or stands alone when
    the answer had no text. None when the text does not end with the notice so."""
    if text == notice:
        return ""
    if text.endswith("\n\n" + notice) and len(text) > len(notice) + 2:
        return text[:-len("\n\n" + notice)]
    return None


def raw_request(host, port, head, body=b"", timeout=20, source=None):
    """Sends a request head and body over a plain socket and reads the answer until the server closes or the
    answer is complete. The body is written from a second thread, so a server that answers early and closes does
    not leave the client blocked in a write. Gives (status, headers dict with lower-case names, body bytes)."""
    sock = socket.create_connection((host, port), timeout=timeout, source_address=source)
    sent_error = []

    def send_body():
        try:
            view = memoryview(body)
            while view:
                n = sock.send(view[:1 << 20])
                view = view[n:]
        except OSError as e:  # the server closed early: expected when it refuses the body
            sent_error.append(e)

    try:
        sock.sendall(head)
        writer = threading.Thread(target=send_body, daemon=True)
        writer.start()
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
            parsed = _parse_answer(received)
            if parsed:
                return parsed
        parsed = _parse_answer(received)
        if not parsed:
            raise AssertionError(f"no complete answer: {received[:200]!r}")
        return parsed
    finally:
        sock.close()


def _parse_answer(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    body = data[end + 4:]
    if len(body) < length:
        return None
    return status, headers, body[:length]


def send(hub, text, thread_id=None, status=200, headers=None, **fields):
    """Sends a message (a new thread without thread_id) and gives the answer's JSON; the status must match."""
    path = f"/api/threads/{thread_id}/messages" if thread_id else "/api/threads"
    body = {"text": text}
    body.update(fields)
    got, _, raw = call(hub, "POST", path, body, headers)
    assert got == status, (got, raw)
    return json.loads(raw) if raw else None


def wait_settled(hub, thread_id, headers=None, timeout=20):
    """Waits until no message of the thread is streaming any more and the thread is not running; gives the
    messages."""
    deadline = time.monotonic() + timeout
    while True:
        status, _, raw = call(hub, "GET", f"/api/threads/{thread_id}/messages", headers=headers)
        assert status == 200, (status, raw)
        messages = json.loads(raw)["messages"]
        _, _, raw = call(hub, "GET", "/api/threads", headers=headers)
        states = [t["state"] for t in json.loads(raw)["threads"] if t["id"] == thread_id]
        if all(m["delivery"] != "streaming" for m in messages) and states and states[0] != "running":
            return messages
        if time.monotonic() > deadline:
            raise AssertionError(f"thread {thread_id} did not settle: {messages}")
        time.sleep(0.05)
