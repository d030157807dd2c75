"""The examples of docs/api.md, followed as written against a real hub."""
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from hub import Hub

API_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "api.md")
HUB_TOKEN = "docs-example-hub-token-0123456789"

# What a browser gives the page and Node does not: EventSource, here over fetch with the same event framing.
EVENT_SOURCE = r"""
globalThis.EventSource = class {
  constructor(url) { this.listeners = {}; this.run(url); }
  addEventListener(name, fn) { (this.listeners[name] ??= []).push(fn); }
  async run(url) {
    const res = await fetch(url, { headers: { Accept: "text/event-stream" } });
    if (res.status !== 200) { console.log("refused", res.status, await res.text()); process.exit(2); }
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = "message";
        const data = [];
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) name = line.slice(7);
          else if (line.startsWith("data: ")) data.push(line.slice(6));
        }
        if (data.length === 0) continue;
        for (const fn of this.listeners[name] ?? []) fn({ type: name, data: data.join("\n") });
      }
    }
  }
};
"""


def browser_example():
    """The page's js block, pointed at a hub and its token: the two lines the reader is told to fill in."""
    with open(API_PAGE, encoding="utf-8") as fh:
        page = fh.read()
    blocks = re.findall(r"```js\n(.*?)```", page, re.S)
    if len(blocks) != 1:
        raise AssertionError(f"docs/api.md should hold one js example, holds {len(blocks)}")
    return blocks[0]


def fill_in(example, base, token):
    filled, hubs = re.subn(r'^const hub = "[^"]*";$', f"const hub = {json.dumps(base)};", example, flags=re.M)
    filled, tokens = re.subn(r'^const hubToken = "[^"]*";$', f"const hubToken = {json.dumps(token)};", filled,
                             flags=re.M)
    if hubs != 1 or tokens != 1:
        raise AssertionError("the js example no longer has its `const hub` and `const hubToken` lines")
    return filled


@unittest.skipUnless(shutil.which("node"), "needs Node.js to run the browser example")
class BrowserEventSourceExample(unittest.TestCase):
    def test_example_receives_events_from_a_hub_with_a_token(self):
        hub = Hub(env={"TAVREL_TOKEN": HUB_TOKEN})
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "page.mjs")
            with open(script, "w", encoding="utf-8") as fh:
                fh.write(EVENT_SOURCE + fill_in(browser_example(), hub.base, HUB_TOKEN))
            node = subprocess.Popen(["node", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            lines = queue.Queue()
            reader = threading.Thread(target=lambda: [lines.put(line) for line in node.stdout], daemon=True)
            reader.start()

            def wait_for(prefix):
                deadline = time.monotonic() + 20
                seen = []
                while time.monotonic() < deadline:
                    try:
                        line = lines.get(timeout=0.5)
                    except queue.Empty:
                        continue
                    seen.append(line)
                    if line.startswith(prefix):
                        return
                self.fail(f"no {prefix!r} from the example; it printed: {''.join(seen)}")

            try:
                wait_for("reset")  # the stream is open: a fresh client starts with a reset
                req = urllib.request.Request(hub.base + "/api/threads", method="POST",
                                             data=json.dumps({"text": "안녕"}).encode(),
                                             headers={"Authorization": f"Bearer {HUB_TOKEN}",
                                                      "Content-Type": "application/json"})
                with urllib.request.urlopen(req, timeout=10) as resp:
                    self.assertEqual(resp.status, 200)
                wait_for("thread_opened")
                wait_for("message_delta")
            finally:
                node.kill()
                node.wait()
                node.stdout.close()
                hub.close()


if __name__ == "__main__":
    unittest.main()
