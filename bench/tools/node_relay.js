// The reference for bench/answer_path.sh: a minimal relay of one answer, in plain Node.
//
// It speaks just enough of the hub's protocol for bench/tools/sse_fanout.cpp: GET /api/events opens an event
// stream that starts with a "reset" event; POST /api/threads {"text": ...} spawns the `claude` program found on
// PATH (the fake tests/fakes/claude in the benchmark) in its stream-json mode, writes the text as the user
// message, parses every stdout line as JSON and sends each text piece as a "message_delta" event to every
// stream, with the hub's 50 ms piece window (a piece within 50 ms of the last one passed on waits for the next
// piece outside it), then "message_ended" at the result line. GET /relay/idle answers "1" when no answer runs.
//
// Usage: node bench/tools/node_relay.js PORT
"use strict";
const http = require("http");
const { spawn } = require("child_process");
const readline = require("readline");

const PIECE_WINDOW_MS = 50;
const port = Number(process.argv[2] || 0);
const streams = new Set();
let running = 0;
let counter = 0;

function broadcast(name, data) {
  const frame = `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  for (const res of streams) res.write(frame);
}

function answer(text) {
  const threadId = `t${++counter}`;
  const messageId = `m${counter}`;
  running += 1;
  const child = spawn("claude", ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
    "--include-partial-messages"], { stdio: ["pipe", "pipe", "ignore"] });
  let pending = "";
  let lastFlush = null;
  const flush = () => {
    if (pending === "") return;
    broadcast("message_delta", { type: "message_delta", thread_id: threadId, message_id: messageId, delta: pending });
    pending = "";
    lastFlush = process.hrtime.bigint();
  };
  let ended = false;
  const end = (ok) => {
    if (ended) return;
    ended = true;
    flush();
    broadcast("message_ended", { type: "message_ended", thread_id: threadId, message_id: messageId, ok });
    running -= 1;
    child.stdin.end();
  };
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let obj;
    try { obj = JSON.parse(line); } catch { return; }
    if (obj.type === "stream_event" && obj.event && obj.event.type === "content_block_delta" &&
        obj.event.delta && obj.event.delta.type === "text_delta") {
      pending += obj.event.delta.text;
      const now = process.hrtime.bigint();
      if (lastFlush !== null && now - lastFlush < BigInt(PIECE_WINDOW_MS) * 1000000n) return;
      flush();
    } else if (obj.type === "result") {
      end(!obj.is_error);
    }
  });
  child.on("exit", () => end(false));
  child.stdin.write(JSON.stringify({ type: "user", message: { role: "user", content: text } }) + "\n");
  return { thread: { id: threadId }, agent_message: { id: messageId } };
}

http.createServer((req, res) => {
  if (req.method === "GET" && req.url.startsWith("/api/events")) {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    res.write("event: reset\ndata: {}\n\n");
    streams.add(res);
    req.on("close", () => streams.delete(res));
  } else if (req.method === "POST" && req.url === "/api/threads") {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      let text = "";
      try { text = JSON.parse(body).text || ""; } catch { /* an empty prompt */ }
      const out = JSON.stringify(answer(text));
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(out) });
      res.end(out);
    });
  } else if (req.method === "GET" && req.url === "/relay/idle") {
    res.end(running === 0 ? "1" : "0");
  } else if (req.method === "GET" && req.url === "/api/health") {
    res.end("{}");
  } else {
    res.writeHead(404);
    res.end();
  }
}).listen(port, "127.0.0.1");
