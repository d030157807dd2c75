#!/usr/bin/env python3
"""Soak client: holds N GET /api/events streams open and sends a request mix at a set rate for a set time, while
sampling the hub's memory and open files. Loopback only; stops by itself after the duration.

Usage: soak.py --port P --pid PID [--streams N] [--rate R] [--sends F] [--duration S] [--sample S] [--max-inflight M]

The mix: a fraction F of the requests are sends (half open a new thread, half go to one of the threads this run
opened), the rest alternate between the thread list and a search. Every answer that is not 2xx counts as an
error; so does a stream that ends or fails before the end. At most M requests are in flight at once (default 256):
a request that comes due while M wait is not sent and is counted as "behind" (the hub is slower than the rate),
so a slow hub is measured at the rate it manages instead of being buried under new connections. Prints one line
per sample and a summary; the exit status is 1 when any error was seen.
"""
import argparse
import asyncio
import json
import os
import random
import resource
import sys
import time
import urllib.parse

SEARCH_WORDS = ["hello", "soak", "답", "thread", "시험"]


def hub_sample(pid):
    """VmRSS (KiB) and the number of open files of the hub."""
    rss = None
    with open(f"/proc/{pid}/status", encoding="ascii") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds


class Stats:
    def __init__(self):
        self.requests = 0
        self.errors = 0
        self.by_kind = {}
        self.error_samples = []
        self.events = 0
        self.streams_open = 0
        self.streams_lost = 0
        self.latencies = []
        self.behind = 0

    def error(self, what):
        self.errors += 1
        if len(self.error_samples) < 10:
            self.error_samples.append(what)


async def request(port, method, path, body=None):
    """One request on its own connection; gives (status, body bytes)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        data = b"" if body is None else json.dumps(body).encode("utf-8")
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        writer.write(head.encode("ascii") + b"\r\n" + data)
        await writer.drain()
        raw = await reader.read()
    finally:
        writer.close()
    status_line, _, rest = raw.partition(b"\r\n")
    parts = status_line.split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    _, _, payload = rest.partition(b"\r\n\r\n")
    return status, payload


async def hold_stream(port, stats, stop, ready):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        stats.error(f"stream connect: {e}")
        ready.release()
        return
    writer.write(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await writer.drain()
    stats.streams_open += 1
    first = True
    try:
        while not stop.is_set():
            line = await reader.readline()
            if not line:
                if not stop.is_set():
                    stats.streams_lost += 1
                    stats.error("stream ended")
                break
            if line.startswith(b"event: "):
                stats.events += 1
                if first:
                    first = False
                    ready.release()
    except (OSError, asyncio.IncompleteReadError) as e:
        if not stop.is_set():
            stats.streams_lost += 1
            stats.error(f"stream failed: {e}")
    finally:
        if first:
            ready.release()
        stats.streams_open -= 1
        writer.close()


async def one_request(port, stats, rng, threads, send_share):
    kind = "send" if rng.random() < send_share else rng.choice(["list", "search"])
    started = time.monotonic()
    try:
        if kind == "send":
            text = f"soak hello {rng.randrange(1_000_000)}"
            if threads and rng.random() < 0.5:
                status, body = await request(port, "POST", f"/api/threads/{rng.choice(threads)}/messages",
                                             {"text": text})
            else:
                status, body = await request(port, "POST", "/api/threads", {"text": text})
                if 200 <= status < 300:
                    try:
                        threads.append(json.loads(body)["thread"]["id"])
                    except (ValueError, KeyError, TypeError):
                        pass
        elif kind == "list":
            status, body = await request(port, "GET", "/api/threads")
        else:
            status, body = await request(port, "GET", "/api/search?q=" + urllib.parse.quote(rng.choice(SEARCH_WORDS)))
    except Exception as e:  # noqa: BLE001 - every failure of a request is counted, none ends the run
        stats.error(f"{kind}: {e}")
        return
    stats.requests += 1
    stats.by_kind[kind] = stats.by_kind.get(kind, 0) + 1
    stats.latencies.append(time.monotonic() - started)
    if not 200 <= status < 300:
        stats.error(f"{kind}: HTTP {status} {body[:200]!r}")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--streams", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=150.0)
    ap.add_argument("--sends", type=float, default=0.3)
    ap.add_argument("--duration", type=float, default=600.0)
    ap.add_argument("--sample", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=20)
    ap.add_argument("--max-inflight", type=int, default=256)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rng = random.Random(args.seed)
    stats = Stats()
    stop = asyncio.Event()
    ready = asyncio.Semaphore(0)
    threads = []

    rss, fds = hub_sample(args.pid)
    print(f"idle: rss {rss} KiB, open files {fds}", flush=True)
    streams = [asyncio.create_task(hold_stream(args.port, stats, stop, ready)) for _ in range(args.streams)]
    for _ in range(args.streams):
        await asyncio.wait_for(ready.acquire(), timeout=60)
    rss, fds = hub_sample(args.pid)
    print(f"{stats.streams_open} streams open: rss {rss} KiB, open files {fds}", flush=True)

    samples = []
    inflight = set()
    start = time.monotonic()
    next_sample = start + args.sample
    period = 1.0 / args.rate
    sent = 0
    while True:
        now = time.monotonic()
        if now - start >= args.duration:
            break
        due = start + sent * period
        if due > now:
            await asyncio.sleep(min(due - now, max(0.0, next_sample - now)) or 0)
            now = time.monotonic()
        if now >= next_sample:
            rss, fds = hub_sample(args.pid)
            samples.append((now - start, rss, fds))
            print(f"t={now - start:6.0f}s rss {rss} KiB, open files {fds}, requests {stats.requests}, "
                  f"errors {stats.errors}, behind {stats.behind}, events {stats.events}, "
                  f"streams {stats.streams_open}, in flight {len(inflight)}", flush=True)
            next_sample += args.sample
            continue
        if start + sent * period > now:
            continue
        if len(inflight) >= args.max_inflight:
            stats.behind += 1
            sent += 1
            continue
        task = asyncio.create_task(one_request(args.port, stats, rng, threads, args.sends))
        inflight.add(task)
        task.add_done_callback(inflight.discard)
        sent += 1

    if inflight:
        await asyncio.wait(inflight, timeout=30)
    rss, fds = hub_sample(args.pid)
    samples.append((time.monotonic() - start, rss, fds))
    stop.set()
    for t in streams:
        t.cancel()
    await asyncio.gather(*streams, return_exceptions=True)

    lat = sorted(stats.latencies) or [0.0]
    rate = stats.requests / max(1e-9, time.monotonic() - start)
    print(f"done: {stats.requests} requests ({rate:.1f}/s; {json.dumps(stats.by_kind)}), {stats.errors} errors, "
          f"{stats.behind} not sent (hub behind), "
          f"{stats.events} events on the streams, {stats.streams_lost} streams lost, {len(threads)} threads opened")
    print(f"latency ms: p50 {lat[len(lat) // 2] * 1000:.1f}, p99 {lat[int(len(lat) * 0.99)] * 1000:.1f}, "
          f"max {lat[-1] * 1000:.1f}")
    if len(samples) >= 2:
        first, last = samples[0], samples[-1]
        peak = max(s[1] for s in samples)
        print(f"rss KiB: first sample {first[1]}, last {last[1]}, peak {peak}; "
              f"open files: first {first[2]}, last {last[2]}")
    for e in stats.error_samples:
        print("error:", e)
    return 1 if stats.errors else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
