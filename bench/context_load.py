#!/usr/bin/env python3
"""Latency of GET /api/context on a large context, and of GET /api/health on the same hub meanwhile.

Builds a fake home and work folder in a temporary folder, each scope with SKILLS skills, AGENTS agents and
COMMANDS commands (200 each by default, every file with a front matter), starts the Release hub on a free loopback
port with HOME and TAVREL_WORK_DIR pointing there, then for DURATION seconds runs CONTEXT_CLIENTS processes that
each send GET /api/context one after another, and one process that sends GET /api/health every HEALTH_PAUSE_MS.
Every request is checked (200, and the report's count). Prints p50, p99 and max per route in milliseconds.

Usage: python3 bench/context_load.py [--binary build-release/tavrel]
  env: SKILLS AGENTS COMMANDS (200 each) DURATION (10, seconds) CONTEXT_CLIENTS (2) HEALTH_PAUSE_MS (5)
"""
import argparse
import http.client
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKILLS = int(os.environ.get("SKILLS", "200"))
AGENTS = int(os.environ.get("AGENTS", "200"))
COMMANDS = int(os.environ.get("COMMANDS", "200"))
DURATION = float(os.environ.get("DURATION", "10"))
CONTEXT_CLIENTS = int(os.environ.get("CONTEXT_CLIENTS", "2"))
HEALTH_PAUSE = float(os.environ.get("HEALTH_PAUSE_MS", "5")) / 1000


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def fill_scope(dot, tag):
    body = "본문 한 줄. " * 40 + "\n"
    for i in range(SKILLS):
        write(f"{dot}/skills/s{i:03d}/SKILL.md",
              f"---\nname: {tag} 기술 {i}\ndescription: 기술 {i}의 설명\n---\n# 기술 {i}\n{body}")
    for i in range(AGENTS):
        write(f"{dot}/agents/a{i:03d}.md", f"---\ndescription: 에이전트 {i}\n---\n{body}")
    for i in range(COMMANDS):
        write(f"{dot}/commands/c{i:03d}.md", f"# 명령 {i}\n{body}")
    write(f"{dot}/settings.json", '{\n  "permissions": {}\n}\n')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client(port, path, until, pause, expect_count, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    while time.monotonic() < until:
        start = time.perf_counter()
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        times.append((time.perf_counter() - start) * 1000)
        if resp.status != 200:
            raise SystemExit(f"{path}: status {resp.status}: {body[:200]!r}")
        if expect_count is not None and json.loads(body)["count"] != expect_count:
            raise SystemExit(f"{path}: count {json.loads(body)['count']}, expected {expect_count}")
        if pause:
            time.sleep(pause)
    conn.close()
    out.put((path, times))


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[k]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-release/tavrel")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        home, work, data = f"{tmp}/home", f"{tmp}/work", f"{tmp}/data"
        fill_scope(f"{home}/.claude", "사용자")
        fill_scope(f"{work}/.claude", "프로젝트")
        os.makedirs(data)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVREL_", "CORVESSA_"))}
        env.update({"TAVREL_BIND": f"127.0.0.1:{port}", "TAVREL_DATA_DIR": data, "TAVREL_ENGINE": "demo",
                    "TAVREL_TUNNEL": "off", "TAVREL_LOG": "warn", "NO_COLOR": "1", "HOME": home,
                    "TAVREL_WORK_DIR": work})
        log = open(f"{tmp}/hub.log", "wb")
        hub = subprocess.Popen([args.binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            for _ in range(200):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                    c.request("GET", "/api/health")
                    if c.getresponse().status == 200:
                        break
                except OSError:
                    time.sleep(0.05)
            # turn 5 + runtime 7 + project (6 files + the listed ones) + user (3 files + the listed ones)
            listed = SKILLS + min(AGENTS, 200) + min(COMMANDS, 200)
            expect = 5 + 7 + (6 + listed) + (3 + listed)
            until = time.monotonic() + DURATION
            out = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=client, args=(port, "/api/context", until, 0, expect, out))
                     for _ in range(CONTEXT_CLIENTS)]
            procs.append(multiprocessing.Process(target=client,
                                                 args=(port, "/api/health", until, HEALTH_PAUSE, None, out)))
            for p in procs:
                p.start()
            results = [out.get(timeout=DURATION + 60) for _ in procs]
            for p in procs:
                p.join()
                if p.exitcode != 0:
                    raise SystemExit("a client failed")
        finally:
            hub.send_signal(signal.SIGINT)
            hub.wait(timeout=30)
            log.close()
    context = sorted(t for path, r in results if path == "/api/context" for t in r)
    health = sorted(t for path, r in results if path == "/api/health" for t in r)
    print(f"{SKILLS} skills, {AGENTS} agents, {COMMANDS} commands in each scope; {DURATION:.0f} s; "
          f"{CONTEXT_CLIENTS} context clients, one health client; loadavg {open('/proc/loadavg').read().split()[:3]}")
    print(f"{'route':<14} {'requests':>9} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for name, values in (("/api/context", context), ("/api/health", health)):
        print(f"{name:<14} {len(values):>9} {percentile(values, 50):>8.2f} {percentile(values, 99):>8.2f} "
              f"{values[-1]:>8.2f}")


if __name__ == "__main__":
    sys.exit(main())
