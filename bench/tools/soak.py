#!/usr/bin/env python3
"""Soak client: holds N GET /api/events streams open and sends a request mix at a set rate for a set time, while
sampling the hub's memory and open files. Loopback only; stops by itself after the duration.

Usage: soak.py --port P --pid PID [--streams N] [--rate R] [--sends F] [--duration S] [--sample S] [--max-inflight M]
               [--stream-procs K] [--reader PROGRAM]

The mix: a fraction F of the requests are sends (half open a new thread, half go to one of the threads this run
opened), the rest alternate between the thread list and a search. Every answer that is not 2xx counts as an
error; so does a stream that ends or fails before the end. At most M requests are in flight at once (default 256):
a request that comes due while M wait is not sent and is counted as "behind" (the hub is slower than the rate),
so a slow hub is measured at the rate it manages instead of being buried under new connections. Prints two lines
per sample (the totals, then the rate and each kind's latency over that sample) and a summary; the exit status is 1 when any error was seen.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import random
import resource
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

SEARCH_WORDS = ["hello", "soak", "답", "thread", "시험"]


def hub_cpu_s(pid):
    """The hub's CPU seconds so far (user + system)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        self.latencies = []
        self.by_kind_latencies = {}
        self.behind = 0
        # Latencies of the requests finished since the last sample, by kind, and their count.
        self.window = {}
        self.window_requests = 0

    def take_window(self):
        """The requests finished since the last call: their count and each kind's median and p99 in ms."""
        out = {}
        for kind, values in sorted(self.window.items()):
            values.sort()
            out[kind] = (values[len(values) // 2] * 1000, values[int(len(values) * 0.99)] * 1000)
        count = self.window_requests
        self.window = {}
        self.window_requests = 0
        return count, out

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


async def hold_stream(port, counts, stop, ready):
    """One event stream, read in large chunks; counts the events (lines that begin with "event: ")."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        counts["errors"] += 1
        counts["error_text"] = f"stream connect: {e}"
        ready.release()
        return
    writer.write(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await writer.drain()
    counts["open"] += 1
    first = True
    # The text from the last line break on: an event line split over two reads is counted once, in the second.
    pending = b"\n"
    try:
        while not stop.is_set():
            chunk = await reader.read(65536)
            if not chunk:
                if not stop.is_set():
                    counts["lost"] += 1
                    counts["errors"] += 1
                    counts["error_text"] = "stream ended"
                break
            data = pending + chunk
            cut = data.rfind(b"\n")
            if cut < 0:
                pending = data[-4096:]
                continue
            found = data[:cut + 1].count(b"\nevent: ")
            # A fresh stream opens with a reset; any later one means the stream lost events.
            counts["resets"] += data[:cut + 1].count(b"\nevent: reset\n")
            pending = data[cut:]
            counts["events"] += found
            if first and found:
                first = False
                ready.release()
    except (OSError, asyncio.IncompleteReadError) as e:
        if not stop.is_set():
            counts["lost"] += 1
            counts["errors"] += 1
            counts["error_text"] = f"stream failed: {e}"
    finally:
        if first:
            ready.release()
        counts["open"] -= 1
        writer.close()


async def stream_group(port, count, shared, stop_flag):
    """Holds `count` streams in this process and publishes its counts in `shared` until `stop_flag` is set."""
    counts = {"events": 0, "open": 0, "lost": 0, "errors": 0, "resets": 0, "error_text": ""}
    stop = asyncio.Event()
    ready = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(hold_stream(port, counts, stop, ready)) for _ in range(count)]

    def publish():
        with shared.get_lock():
            shared[0], shared[1], shared[2], shared[3] = counts["events"], counts["open"], counts["lost"], counts["errors"]
            shared[5] = counts["resets"]

    for _ in range(count):
        await asyncio.wait_for(ready.acquire(), timeout=60)
    publish()
    with shared.get_lock():
        shared[4] = 1  # every stream has had its first event
    while not stop_flag.is_set():
        publish()
        await asyncio.sleep(0.2)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    publish()
    if counts["error_text"]:
        print("error:", counts["error_text"], flush=True)


def stream_process(port, count, shared, stop_flag):
    asyncio.run(stream_group(port, count, shared, stop_flag))


class StreamHolders:
    """The event streams, spread over a few processes of their own: reading a thousand busy streams would take the
    request loop's time and make the hub look slower than it is."""

    def __init__(self, port, streams, processes):
        ctx = multiprocessing.get_context("fork")
        self.stop_flag = ctx.Event()
        self.groups = []
        for i in range(processes):
            count = streams // processes + (1 if i < streams % processes else 0)
            if count == 0:
                continue
            shared = ctx.Array("q", 6)
            proc = ctx.Process(target=stream_process, args=(port, count, shared, self.stop_flag), daemon=True)
            proc.start()
            self.groups.append((proc, shared))

    def total(self, index):
        out = 0
        for _, shared in self.groups:
            with shared.get_lock():
                out += shared[index]
        return out

    def all_ready(self):
        return all(shared[4] == 1 for _, shared in self.groups)

    def failed(self):
        return any(not proc.is_alive() and proc.exitcode not in (0, None) for proc, _ in self.groups)

    def stop(self):
        self.stop_flag.set()
        for proc, _ in self.groups:
            proc.join(timeout=30)
            if proc.is_alive():
                proc.kill()


class ReaderProcesses:
    """The event streams held by the C epoll reader (bench/tools/stream_reader.c), a few processes of it; each
    prints its counts five times a second. The same counts as StreamHolders, at a pace no Python reader keeps."""

    def __init__(self, reader, port, streams, processes):
        self.groups = []
        for i in range(processes):
            count = streams // processes + (1 if i < streams % processes else 0)
            if count == 0:
                continue
            proc = subprocess.Popen([reader, str(port), str(count)], stdout=subprocess.PIPE, text=True)
            counts = [0] * 6
            threading.Thread(target=self._follow, args=(proc, counts), daemon=True).start()
            self.groups.append((proc, counts))

    @staticmethod
    def _follow(proc, counts):
        for line in proc.stdout:
            fields = line.split()
            if len(fields) == 6:
                counts[:] = [int(x) for x in fields]

    def total(self, index):
        # The reader's columns: events open lost errors ready resets (StreamHolders' order).
        return sum(counts[index] for _, counts in self.groups)

    def all_ready(self):
        return all(counts[4] == 1 for _, counts in self.groups)

    def failed(self):
        return any(proc.poll() not in (0, None) for proc, _ in self.groups)

    def stop(self):
        for proc, _ in self.groups:
            proc.send_signal(signal.SIGTERM)
        for proc, _ in self.groups:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        # The last line each printed on its way out.
        time.sleep(0.1)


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
    stats.by_kind_latencies.setdefault(kind, []).append(time.monotonic() - started)
    stats.window.setdefault(kind, []).append(time.monotonic() - started)
    stats.window_requests += 1
    if not 200 <= status < 300:
        stats.error(f"{kind}: HTTP {status} {body[:200]!r}")


def parse_args():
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
    ap.add_argument("--stream-procs", type=int, default=0, help="processes holding the streams (0: one per 250)")
    ap.add_argument("--reader", default="", help="the C stream reader's program (none: Python readers)")
    return ap.parse_args()


async def main(args, holders):

    rng = random.Random(args.seed)
    stats = Stats()
    threads = []

    deadline = time.monotonic() + 90
    while not holders.all_ready() and time.monotonic() < deadline and not holders.failed():
        await asyncio.sleep(0.1)
    if not holders.all_ready():
        stats.error("the streams did not all get their first event")
    rss, fds = hub_sample(args.pid)
    print(f"{holders.total(1)} streams open: rss {rss} KiB, open files {fds}", flush=True)

    samples = []
    inflight = set()
    cpu_start = hub_cpu_s(args.pid)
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
                  f"errors {stats.errors + holders.total(3)}, behind {stats.behind}, events {holders.total(0)}, "
                  f"streams {holders.total(1)}, in flight {len(inflight)}", flush=True)
            done, kinds = stats.take_window()
            print(f"  last {args.sample:.0f} s: {done / args.sample:.1f} requests/s; p50/p99 ms " +
                  ", ".join(f"{kind} {p50:.0f}/{p99:.0f}" for kind, (p50, p99) in kinds.items()), flush=True)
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
    elapsed = time.monotonic() - start
    cpu = hub_cpu_s(args.pid) - cpu_start
    events, lost, stream_errors = holders.total(0), holders.total(2), holders.total(3)
    # Each stream's first event is its reset; every further one stands for events it lost.
    late_resets = max(0, holders.total(5) - args.streams)

    lat = sorted(stats.latencies) or [0.0]
    rate = stats.requests / max(1e-9, elapsed)
    print(f"done: {stats.requests} requests ({rate:.1f}/s; {json.dumps(stats.by_kind)}), {stats.errors} errors, "
          f"{stats.behind} not sent (hub behind), "
          f"{events} events on the streams, {late_resets} resets after the first (events lost), {lost} streams lost, "
          f"{len(threads)} threads opened")
    per_event = f"{cpu * 1e6 / events:.1f} µs per event delivered" if events else "no event delivered"
    print(f"hub CPU: {cpu:.1f} s over {elapsed:.0f} s ({cpu / max(1e-9, elapsed):.2f} cores), {per_event}")
    print(f"latency ms: p50 {lat[len(lat) // 2] * 1000:.1f}, p99 {lat[int(len(lat) * 0.99)] * 1000:.1f}, "
          f"max {lat[-1] * 1000:.1f}")
    for kind, values in sorted(stats.by_kind_latencies.items()):
        values.sort()
        print(f"  {kind}: p50 {values[len(values) // 2] * 1000:.1f}, p99 {values[int(len(values) * 0.99)] * 1000:.1f}")
    if len(samples) >= 2:
        first, last = samples[0], samples[-1]
        peak = max(s[1] for s in samples)
        print(f"rss KiB: first sample {first[1]}, last {last[1]}, peak {peak}; "
              f"open files: first {first[2]}, last {last[2]}")
    for e in stats.error_samples:
        print("error:", e)
    return 1 if stats.errors or stream_errors else 0


def run():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rss, fds = hub_sample(args.pid)
    print(f"idle: rss {rss} KiB, open files {fds}", flush=True)
    # The stream processes start before this process runs an event loop of its own.
    processes = args.stream_procs or max(1, (args.streams + 249) // 250)
    if args.reader:
        holders = ReaderProcesses(args.reader, args.port, args.streams, processes)
    else:
        holders = StreamHolders(args.port, args.streams, processes)
    print(f"stream readers: {'C epoll' if args.reader else 'Python asyncio'}, {processes} processes", flush=True)
    try:
        status = asyncio.run(main(args, holders))
    finally:
        holders.stop()
    if args.reader:
        # After the stop: the totals each reader printed last.
        print(f"readers at the stop: {holders.total(0)} events, {holders.total(2)} streams lost", flush=True)
        if holders.total(3):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(run())
