#!/usr/bin/env python3
"""What the hub holds for a connection that sends the worst head each framing allows and then waits.

Starts a Release hub without a token for each case (free loopback port, temporary data folder, demo engine,
TAVREL_LOG=warn; the script's own user is its owner), then opens CONNS connections that each send the case's bytes
and keep still, reads the hub's resident size once they are all in, and closes them:

- h2 block: an HTTP/2 request header block of fields named `a` with no value (one HPACK byte each) up to the head
  limit as the hub counts it, its last CONTINUATION never sent (held until the head time);
- h1 head: an HTTP/1.1 POST head of `a:` lines up to the counted limit, its announced body never sent;
- h1 trailers: a chunked POST whose trailer section of `X-T: t` lines reaches the counted limit and never ends;
- h1 chunk line: a chunked POST whose first chunk-size line (an extension) reaches its 4 KiB bound and never ends.

Prints per case the bytes each connection sent and the KiB the hub held per connection (the growth of its resident
size over CONNS), and how much more that is than a connection of the same framing that sent no request (h1 idle:
nothing; h2 idle: the preface and SETTINGS); exits 1 when a case holds more than LIMIT times the 64 KiB head limit
beyond that per connection.

Usage: python3 bench/head_memory.py [--binary build-release/tavrel]
  env: CONNS (200) LIMIT (4)
"""
import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time

CONNS = int(os.environ.get("CONNS", "200"))
LIMIT = float(os.environ.get("LIMIT", "4"))
HEAD_LIMIT = 64 * 1024
FIELD = 64  # what a field of a one-byte name and no value counts (the Header the hub keeps it in)
CHUNK_LINE = 4096


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_hub(data, port, binary=None, settings=None):
    """A hub of `binary` (the command line's) on the port with its data folder, demo engine and warnings only, and
    `settings` beside; once it answers its health."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
    env.update({"TAVREL_BIND": f"127.0.0.1:{port}", "TAVREL_DATA_DIR": data, "TAVREL_ENGINE": "demo",
                "TAVREL_TUNNEL": "off", "TAVREL_LOG": "warn", "NO_COLOR": "1", **(settings or {})})
    proc = subprocess.Popen([binary or ARGS.binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/api/health")
            if c.getresponse().status == 200:
                return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the hub did not start")


def h2_frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def h2_block(port):
    authority = f"127.0.0.1:{port}".encode()
    path = b"/api/threads"
    # :method POST, :scheme http (static), :path and :authority as literals; then `a` taken into the dynamic table
    # and referenced (index 62) until the counted limit.
    block = bytes([0x83, 0x86, 0x04, len(path)]) + path + bytes([0x01, len(authority)]) + authority
    block += bytes([0x40, 0x01]) + b"a" + bytes([0x00])
    fields = HEAD_LIMIT // FIELD - 4 - 1
    block += bytes([0xBE]) * (fields - 1)
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
    return preface + h2_frame(1, 0, 1, block)  # no END_HEADERS, no CONTINUATION after it


def h1_head(port):
    start = f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
    start += "Content-Length: 1000\r\n"
    return (start + "a:\r\n" * ((HEAD_LIMIT - len(start) - 3 * FIELD) // FIELD) + "\r\n").encode()


def chunked_head(port):
    return (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()


def h1_trailers(port):
    return chunked_head(port) + b"2\r\n{}\r\n0\r\n" + b"X-T: t\r\n" * (HEAD_LIMIT // FIELD - 1)


def h1_chunk_line(port):
    return chunked_head(port) + b"2;e=" + b"x" * (CHUNK_LINE - 5)


def h2_idle(port):
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")


# Each case, and the connection it is measured against: one of the same framing that sent nothing of a request.
CASES = [("h2 idle", h2_idle, None), ("h2 block", h2_block, "h2 idle"), ("h1 idle", lambda port: b"", None),
         ("h1 head", h1_head, "h1 idle"), ("h1 trailers", h1_trailers, "h1 idle"),
         ("h1 chunk line", h1_chunk_line, "h1 idle")]


def hold(port, payload):
    held = []
    for _ in range(CONNS):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(payload)
        held.append(s)
    return held


def measure(make):
    """The bytes a connection of the case sends, the KiB the hub holds per connection, how many it refused.

    Each case has a hub of its own: a hub does not give back to the system what it freed, and one that had held a
    case's connections would take the next case's from that, so that the growth it shows would be too small."""
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        hub = start_hub(data, port)
        try:
            payload = make(port)
            time.sleep(1)
            before = rss_kib(hub.pid)
            held = hold(port, payload)
            time.sleep(1)  # every connection's bytes taken in
            # A connection the hub refused is closed by it: it holds nothing more.
            refused = 0
            for s in held:
                s.setblocking(False)
                try:
                    refused += s.recv(1) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    refused += 1
            grown = rss_kib(hub.pid) - before
            for s in held:
                s.close()
        finally:
            hub.terminate()
            hub.wait(timeout=30)
    return len(payload), grown / CONNS, refused


def main():
    failed = False
    idle = {}
    for name, make, against in CASES:
        sent, per, refused = measure(make)
        idle[name] = per
        line = f"{name:14} sent {sent:6} B/connection, held {per:8.1f} KiB/connection"
        if against:
            over = per - idle[against] > LIMIT * HEAD_LIMIT / 1024
            failed |= over
            line += f", {per - idle[against]:8.1f} KiB more than {against}"
            line += f" ({refused} of {CONNS} refused){'  OVER' if over else ''}"
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-release/tavrel")
    ARGS = parser.parse_args()
    sys.exit(main())
