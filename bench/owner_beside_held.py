#!/usr/bin/env python3
"""How long the owner's plain requests take beside many connections that each hold the worst a framing allows.

For each case and each credential, starts a Release hub with a token (free loopback port, temporary data folder with
the test issuer's hub-identity.json, demo engine, TAVREL_LOG=warn), then opens CONNS connections from 17 loopback
addresses (127.0.0.2 to 127.0.0.18, so that no address meets the per-caller cap) that each send the case's bytes and
keep still:

- h1 head: an HTTP/1.1 POST head of `a:` lines up to the counted 64 KiB limit, its announced body never sent;
- h1 trailers: a chunked POST whose trailer section of `X-T: t` lines reaches the counted limit and never ends;
- h1 chunk line: a chunked POST whose first chunk-size line (an extension) reaches its 4 KiB bound and never ends;
- h1 waiting body: a POST /api/threads announcing `Content-Length: 1000` (or, "chunked", a chunk-size line never
  ended) and sending nothing of it, so that it waits for its body with room in the budget or is refused;
- h2 block: an HTTP/2 request header block up to the counted limit, its last CONTINUATION never sent.

Credentials: none (the attackers carry no token) and a device token (the test issuer's, 4.6 KB, in every head). The
owner asks GET /api/threads?limit=1 with the hub token, each on a new connection: every 50 ms while the connections
are being opened (the accept burst), then ROUNDS times one after another once they are all in (the hub has used less
than 5 % of a core over half a second: it has read and looked at what they sent). Prints per case the seconds the
opening and the taking in took, the p50, p99 and slowest answer in milliseconds for both phases, how many of the HTTP/1.1 connections the hub had answered
(refused) or closed by then, and how long the stop (SIGINT) took beside them; exits 1 when a p99 once the connections are in passes
LIMIT_MS.

Usage: python3 bench/owner_beside_held.py [--binary build-release/tavrel] [--cases h1-head,h2-block]
  env: CONNS (17000) ROUNDS (200) LIMIT_MS (100)
"""
import argparse
import http.client
import json
import os
import resource
import signal
import socket
import sys
import tempfile
import threading
import time

import head_memory
from head_memory import free_port, h2_frame

CONNS = int(os.environ.get("CONNS", "17000"))
ROUNDS = int(os.environ.get("ROUNDS", "200"))
LIMIT_MS = float(os.environ.get("LIMIT_MS", "100"))
TOKEN = "owner-beside-held-bench-token-0123456789"
HEAD_LIMIT = 64 * 1024
FIELD = 64  # what a field of a one-byte name and no value counts (the Header the hub keeps it in)
CHUNK_LINE = 4096
ADDRESSES = [f"127.0.0.{2 + i}" for i in range(17)]
VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "tokens",
                       "vectors.json")


def start_hub(data, port):
    with open(VECTORS, encoding="utf-8") as fh:
        issuer = json.load(fh)["issuer"]
    with open(os.path.join(data, "hub-identity.json"), "w", encoding="utf-8") as fh:
        json.dump({**issuer, "pairing": {"tenant": "acme"}, "office": "bench"}, fh)
    return head_memory.start_hub(data, port, ARGS.binary, {"TAVREL_TOKEN": TOKEN, "HOME": data})


def hpack_literal(name, value):
    """A literal field without indexing, new name, no Huffman coding."""
    def length(n, prefix_bits=7):
        limit = (1 << prefix_bits) - 1
        if n < limit:
            return bytes([n])
        out, n = [limit], n - limit
        while n >= 128:
            out.append(n % 128 + 128)
            n //= 128
        return bytes(out + [n])
    return b"\x00" + length(len(name)) + name + length(len(value)) + value


def h2_block(port, auth):
    authority = f"127.0.0.1:{port}".encode()
    path = b"/api/threads"
    block = bytes([0x83, 0x86, 0x04, len(path)]) + path + bytes([0x01, len(authority)]) + authority
    counted = 4 * FIELD
    if auth:
        field = hpack_literal(b"authorization", auth.encode())
        block += field
        counted += len("authorization") + len(auth) + 32
    # `a` taken into the dynamic table and referenced (index 62) until the counted limit.
    block += bytes([0x40, 0x01]) + b"a" + bytes([0x00])
    fields = (HEAD_LIMIT - counted) // FIELD - 1
    block += bytes([0xBE]) * (fields - 1)
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
    return preface + h2_frame(1, 0, 1, block)  # no END_HEADERS, no CONTINUATION after it


def auth_line(auth):
    return f"Authorization: {auth}\r\n" if auth else ""


def h1_head(port, auth):
    start = f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
    start += auth_line(auth) + "Content-Length: 1000\r\n"
    return (start + "a:\r\n" * ((HEAD_LIMIT - len(start) - 3 * FIELD) // FIELD) + "\r\n").encode()


def chunked_head(port, auth):
    return (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"{auth_line(auth)}Transfer-Encoding: chunked\r\n\r\n").encode()


def h1_trailers(port, auth):
    return chunked_head(port, auth) + b"2\r\n{}\r\n0\r\n" + b"X-T: t\r\n" * (HEAD_LIMIT // FIELD - 1)


def h1_chunk_line(port, auth):
    return chunked_head(port, auth) + b"2;e=" + b"x" * (CHUNK_LINE - 5)


def h1_waiting(port, auth):
    return (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"{auth_line(auth)}Content-Length: 1000\r\n\r\n").encode()


def h1_waiting_chunked(port, auth):
    return chunked_head(port, auth) + b"1"  # the chunk-size line never ends


CASES = {"h1-head": h1_head, "h1-trailers": h1_trailers, "h1-chunk-line": h1_chunk_line,
         "h1-waiting-body": h1_waiting, "h1-waiting-chunked": h1_waiting_chunked, "h2-block": h2_block}


def owner_ask(port):
    started = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/api/threads?limit=1", headers={"Authorization": f"Bearer {TOKEN}"})
        ok = c.getresponse().status == 200
        c.close()
    except OSError:
        ok = False
    return (time.monotonic() - started) * 1000 if ok else None


def spread(times):
    """p50, p99 and the slowest of `times` (ms); a request that got no answer counts as the slowest."""
    if not times:
        return "-", "-", "-"
    answered = sorted(t if t is not None else float("inf") for t in times)
    pick = lambda q: answered[min(len(answered) - 1, int(q * len(answered)))]
    return pick(0.5), pick(0.99), answered[-1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, quiet=0.05, window=0.5, most=60.0):
    """Waits until the hub has done with what the connections sent: under `quiet` of a core used over `window`
    seconds (at least 1 s, at most `most`); the seconds it took."""
    started = time.monotonic()
    time.sleep(0.5)
    last = cpu_seconds(pid)
    while time.monotonic() - started < most:
        time.sleep(window)
        now = cpu_seconds(pid)
        if now - last < quiet * window and time.monotonic() - started >= 1:
            break
        last = now
    return time.monotonic() - started


def run(case, make, credential):
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        hub = start_hub(data, port)
        held = []
        try:
            payload = make(port, credential)
            burst, stop = [], threading.Event()

            def probe():
                while not stop.is_set():
                    burst.append(owner_ask(port))
                    stop.wait(0.05)

            prober = threading.Thread(target=probe, daemon=True)
            opened = time.monotonic()
            prober.start()
            for i in range(CONNS):
                s = socket.socket()
                s.bind((ADDRESSES[i % len(ADDRESSES)], 0))
                s.settimeout(30)
                try:
                    s.connect(("127.0.0.1", port))
                    s.sendall(payload)
                except OSError:
                    s.close()
                    continue
                held.append(s)
            opening = time.monotonic() - opened
            taken_in = settle(hub.pid)  # every connection's bytes taken in and looked at
            stop.set()
            prober.join(60)
            settled = [owner_ask(port) for _ in range(ROUNDS)]
            refused = 0 if not case.startswith("h2") else "-"  # an HTTP/2 connection reads the hub's SETTINGS
            for s in held if refused == 0 else []:
                s.setblocking(False)
                try:
                    s.recv(1)
                    refused += 1  # answered (refused) or closed: the hub holds nothing more for it
                except BlockingIOError:
                    pass
                except OSError:
                    refused += 1
            started = time.monotonic()
            hub.send_signal(signal.SIGINT)
            hub.wait(timeout=60)
            stopped = time.monotonic() - started
        finally:
            for s in held:
                s.close()
            if hub.poll() is None:
                hub.kill()
                hub.wait()
    return len(held), refused, opening, taken_in, spread(burst), len(burst), spread(settled), stopped


def fmt(v):
    return f"{v:8.1f}" if isinstance(v, float) and v != float("inf") else f"{'none':>8}" if v == float("inf") else f"{v:>8}"


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open(VECTORS, encoding="utf-8") as fh:
        device = json.load(fh)["tokens"]["device"]
    names = ARGS.cases.split(",") if ARGS.cases else list(CASES)
    failed = False
    print(f"{CONNS} connections a case from {len(ADDRESSES)} addresses; open-file limit {hard}; owner's GET "
          f"/api/threads?limit=1 on new connections (ms)")
    print(f"{'case':20} {'credential':7} {'held':>6} {'refused':>7} {'open s':>6} | burst {'p50':>8} {'p99':>8} "
          f"{'max':>8} (n) | in s | in {'p50':>8} {'p99':>8} {'max':>8} | stop s")
    for name in names:
        for label, credential in [("none", None), ("device", f"Bearer {device}")]:
            held, refused, opening, taken_in, burst, n, settled, stopped = run(name, CASES[name], credential)
            over = not isinstance(settled[1], float) or settled[1] > LIMIT_MS
            failed |= over
            print(f"{name:20} {label:7} {held:6} {refused:7} {opening:6.1f} | burst {fmt(burst[0])} {fmt(burst[1])} "
                  f"{fmt(burst[2])} ({n}) | {taken_in:4.1f} | in {fmt(settled[0])} {fmt(settled[1])} {fmt(settled[2])} | "
                  f"{stopped:.2f}{'  OVER' if over else ''}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-release/tavrel")
    parser.add_argument("--cases", default="")
    ARGS = parser.parse_args()
    sys.exit(main())
