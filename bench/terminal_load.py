"""Terminal latency and throughput, against a Release hub on loopback (bounded counts, temporary data folder).

  python3 bench/terminal_load.py [--binary build-release/tavrel] [--keys 1000] [--mib 256]

1. Keystroke to echo: `--keys` single keys typed into a shell over the terminal socket, each timed until its
   echo comes back; beside the same keys written straight into a pseudo-terminal of this script (the raw echo).
   p50 and p99 of both (aim: socket p50 under 1 ms, p99 under 5 ms).
2. Output: `--mib` MiB printed by the shell to one socket client, MiB/s beside reading the same command's output
   straight from a pseudo-terminal (aim: at least 0.8x); then the same with a second viewer attached that never
   reads.
The client is Debian's python3-websockets; its own cost is part of the figures.
"""
import argparse
import asyncio
import json
import os
import pty
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
try:
    import websockets  # noqa: E402
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets  # noqa: E402
from client import call_json  # noqa: E402
from hub import Hub  # noqa: E402

TOKEN = "terminal-bench-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def open_session(hub):
    status, session = call_json(hub, "POST", "/api/term", {"kind": "shell", "cols": 120, "rows": 40}, AUTH)
    assert status == 201, session
    return session["id"]


async def connect(hub, session_id):
    status, answer = call_json(hub, "POST", f"/api/term/{session_id}/ticket", headers=AUTH)
    assert status == 200, answer
    url = f"ws://127.0.0.1:{hub.port}/api/term/{session_id}/ws?ticket={answer['ticket']}"
    ws = await websockets.connect(url, subprotocols=["tavrel-term.v1"], max_size=None, ping_interval=None)
    await ws.recv()  # hello
    return ws


async def drain_until(ws, needle, got=b""):
    while needle not in got:
        message = await asyncio.wait_for(ws.recv(), 60)
        if isinstance(message, bytes):
            got += message
    return got


async def socket_echo(hub, keys):
    ws = await connect(hub, open_session(hub))
    await ws.send(b"stty -icanon; echo re''ady\n")
    await drain_until(ws, b"ready")
    times = []
    for i in range(keys):
        key = bytes([ord("a") + i % 26])
        start = time.perf_counter()
        await ws.send(key)
        await drain_until(ws, key)
        times.append((time.perf_counter() - start) * 1000)
    await ws.close()
    return times


def raw_echo(keys):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["/bin/sh", "-c", "stty -icanon; cat > /dev/null"])
    time.sleep(0.2)
    times = []
    for i in range(keys):
        key = bytes([ord("a") + i % 26])
        start = time.perf_counter()
        os.write(fd, key)
        got = b""
        while key not in got:
            got += os.read(fd, 65536)
        times.append((time.perf_counter() - start) * 1000)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    return times


def command(mib):
    return f"head -c {mib * 1024 * 1024} /dev/zero | tr '\\0' a; echo; echo fin''ished"


async def socket_output(hub, mib, idle_viewer):
    session_id = open_session(hub)
    ws = await connect(hub, session_id)
    idle = await connect(hub, session_id) if idle_viewer else None
    await ws.send(b"stty -echo; echo re''ady\n")
    await drain_until(ws, b"ready")
    start = time.perf_counter()
    await ws.send(command(mib).encode() + b"\n")
    total = 0
    tail = b""
    while b"finished" not in tail:
        message = await asyncio.wait_for(ws.recv(), 120)
        if isinstance(message, bytes):
            total += len(message)
            tail = (tail + message)[-64:]
    elapsed = time.perf_counter() - start
    await ws.close()
    if idle:
        await idle.close()
    return total / (1024 * 1024) / elapsed


def raw_output(mib):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["/bin/sh", "-c", command(mib)])
    start = time.perf_counter()
    total = 0
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
    elapsed = time.perf_counter() - start
    os.waitpid(pid, 0)
    os.close(fd)
    return total / (1024 * 1024) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-release/tavrel")
    parser.add_argument("--keys", type=int, default=1000)
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    os.environ["TAVREL_BINARY"] = os.path.abspath(args.binary)
    import hub as hub_module
    hub_module.BINARY = os.environ["TAVREL_BINARY"]
    hub = Hub({"TAVREL_TOKEN": TOKEN, "SHELL": "/bin/sh", "TAVREL_LOG": "warn"})
    try:
        sock = asyncio.run(socket_echo(hub, args.keys))
        raw = raw_echo(args.keys)
        print(f"keystroke echo over the socket: p50 {percentile(sock, 0.5):.3f} ms, p99 {percentile(sock, 0.99):.3f} ms")
        print(f"keystroke echo on a raw pty:    p50 {percentile(raw, 0.5):.3f} ms, p99 {percentile(raw, 0.99):.3f} ms")
        direct = raw_output(args.mib)
        one = asyncio.run(socket_output(hub, args.mib, False))
        two = asyncio.run(socket_output(hub, args.mib, True))
        print(f"{args.mib} MiB straight from a pty:        {direct:.1f} MiB/s")
        print(f"{args.mib} MiB to one socket client:        {one:.1f} MiB/s ({one / direct:.2f}x)")
        print(f"{args.mib} MiB beside an idle second viewer: {two:.1f} MiB/s ({two / direct:.2f}x)")
    finally:
        hub.close()


if __name__ == "__main__":
    main()
