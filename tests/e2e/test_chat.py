"""A message sent to the real hub with the demo engine: its answer arrives on the event stream and is read back
from the thread's messages."""
import json
import unittest

from client import EventStream, call, streamed_text
from hub import Hub


class ChatThroughTheHub(unittest.TestCase):
    def test_the_answer_arrives_on_the_stream_and_in_the_stored_messages(self):
        hub = Hub()
        stream = None
        try:
            stream = EventStream(hub.base)
            name, data, first_id = stream.next()
            self.assertEqual((name, data), ("reset", "{}"))

            status, _, body = call(hub, "POST", "/api/threads", {"text": "안녕하세요"})
            self.assertEqual(status, 200, body)
            sent = json.loads(body)
            self.assertEqual(list(sent.keys()), ["agent_message", "queued", "thread", "user_message"])
            thread_id = sent["thread"]["id"]
            agent_id = sent["agent_message"]["id"]

            events = stream.until_ended(agent_id)
            self.assertEqual(events[0][0], "thread_opened")
            self.assertTrue(events[-1][1]["ok"])
            streamed = streamed_text(events, agent_id)
            self.assertTrue(streamed)

            status, _, body = call(hub, "GET", f"/api/threads/{thread_id}/messages")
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
            self.assertEqual(streamed_text(replayed, agent_id), streamed)
        finally:
            if stream:
                stream.close()
            hub.close()


if __name__ == "__main__":
    unittest.main()
