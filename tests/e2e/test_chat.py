"""A message sent to the real hub with the demo engine: its answer arrives on the event stream and is read back
from the thread's messages."""
import http.client
import json
import unittest
import urllib.parse

from hub import Hub


class EventStream:
    """GET /api/events read frame by frame."""

    def __init__(self, base, headers=None, timeout=20):
        url = urllib.parse.urlparse(base)
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
        self.conn.request("GET", "/api/events", headers=headers or {})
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

    def until_ended(self, message_id):
        """Every event up to and including the end of the message."""
        out = []
        while True:
            name, data, event_id = self.next()
            out.append((name, json.loads(data), event_id))
            if name == "message_ended" and out[-1][1].get("message_id") == message_id:
                return out

    def close(self):
        self.conn.close()


def call(hub, method, path, body=None):
    url = urllib.parse.urlparse(hub.base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
    try:
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["content-type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class ChatThroughTheHub(unittest.TestCase):
    def test_the_answer_arrives_on_the_stream_and_in_the_stored_messages(self):
        hub = Hub()
        stream = None
        try:
            stream = EventStream(hub.base)
            name, data, first_id = stream.next()
            self.assertEqual((name, data), ("reset", "{}"))

            status, body = call(hub, "POST", "/api/threads", {"text": "안녕하세요"})
            self.assertEqual(status, 200, body)
            sent = json.loads(body)
            self.assertEqual(list(sent.keys()), ["agent_message", "queued", "thread", "user_message"])
            thread_id = sent["thread"]["id"]
            agent_id = sent["agent_message"]["id"]

            events = stream.until_ended(agent_id)
            self.assertEqual(events[0][0], "thread_opened")
            self.assertTrue(events[-1][1]["ok"])
            streamed = "".join(e[1]["delta"] for e in events
                               if e[0] == "message_delta" and e[1]["message_id"] == agent_id)
            self.assertTrue(streamed)

            status, body = call(hub, "GET", f"/api/threads/{thread_id}/messages")
            self.assertEqual(status, 200)
            messages = json.loads(body)["messages"]
            self.assertEqual([m["author"] for m in messages], ["user", "agent"])
            self.assertEqual(messages[1]["text"], streamed)
            self.assertEqual(messages[1]["delivery"], "done")

            # A client that comes back with the id of the first event gets the whole answer again, no reset.
            stream.close()
            stream = EventStream(hub.base, headers={"Last-Event-ID": events[0][2]})
            replayed = stream.until_ended(agent_id)
            self.assertNotIn("reset", [e[0] for e in replayed])
            self.assertEqual("".join(e[1]["delta"] for e in replayed
                                     if e[0] == "message_delta" and e[1]["message_id"] == agent_id), streamed)
        finally:
            if stream:
                stream.close()
            hub.close()


if __name__ == "__main__":
    unittest.main()
