#!/usr/bin/env python3
"""What the owner check of a hub without a token costs per new connection, next to a hub with a token.

Starts two Release hubs side by side (free loopback ports, temporary data folders, demo engine, TAVREL_LOG=warn): one
without a token, whose every loopback connection has its peer's user looked up in the kernel, and one with a token.
Then, with no extra sockets and again with EXTRA sockets more on the machine (EXTRA/2 loopback connections this
script holds open, both ends counted), it sends ROUNDS requests GET /api/threads?limit=1 to each hub in turn, each on
a new connection, and times each from the connect to the end of the answer. Prints the median and p90 per hub in
milliseconds and the ratio of the medians (no token / token); exits 1 when a ratio at EXTRA sockets passes LIMIT.

Usage: python3 bench/owner_check.py [--binary build-release/tavrel]
  env: EXTRA (10000, sockets) ROUNDS (500) LIMIT (2.0)
"""
import argparse
import http.client
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

EXTRA = int(os.environ.get("EXTRA", "10000"))
ROUNDS = int(os.environ.get("ROUNDS", "500"))
LIMIT = float(os.environ.get("LIMIT", "2.0"))
TOKEN = "owner-check-bench-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_hub(tmp, name, token):
    data = f"{tmp}/{name}"
    os.makedirs(data)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVREL_", "CORVESSA_"))}
    env.update({"TAVREL_BIND": f"127.0.0.1:{port}", "TAVREL_DATA_DIR": data, "TAVREL_ENGINE": "demo",
                "TAVREL_TUNNEL": "off", "TAVREL_LOG": "warn", "NO_COLOR": "1"})
    if token:
        env["TAVREL_TOKEN"] = token
    log = open(f"{data}.log", "wb")
    proc = subprocess.Popen([ARGS.binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/api/health")
            if c.getresponse().status == 200:
                return proc, port, log
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"hub {name} did not start")


def one_request(port, headers):
    """Seconds for one request on a new connection, from the connect to the end of the answer."""
    started = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/threads?limit=1", headers=headers)
    resp = c.getresponse()
    resp.read()
    c.close()
    if resp.status != 200:
        raise SystemExit(f"status {resp.status} on port {port}")
    return time.perf_counter() - started


def hold_sockets(count):
    """count/2 loopback connections to a listener of this script, both ends held: `count` sockets."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    held = [listener]
    for _ in range(count // 2):
        client = socket.create_connection(listener.getsockname())
        served, _ = listener.accept()
        held += [client, served]
    return held


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, round(p / 100 * len(values)) - 1))]


def measure(hubs):
    times = {name: [] for name in hubs}
    for _ in range(ROUNDS):
        for name, (port, headers) in hubs.items():
            times[name].append(one_request(port, headers) * 1000)
    return times


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < EXTRA + 256:
        raise SystemExit(f"the open-file limit {hard} cannot hold {EXTRA} sockets")
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        tokenless, tokenless_port, log1 = start_hub(tmp, "no-token", None)
        with_token, token_port, log2 = start_hub(tmp, "token", TOKEN)
        try:
            hubs = {"no token": (tokenless_port, {}), "token": (token_port, {"Authorization": f"Bearer {TOKEN}"})}
            print(f"{ROUNDS} requests per hub, each on a new connection; loadavg "
                  f"{open('/proc/loadavg').read().split()[:3]}")
            print(f"{'extra sockets':>13} {'hub':<9} {'p50 ms':>8} {'p90 ms':>8}   ratio of p50")
            for extra in (0, EXTRA):
                held = hold_sockets(extra) if extra else []
                try:
                    times = measure(hubs)
                finally:
                    for s in held:
                        s.close()
                ratio = percentile(times["no token"], 50) / percentile(times["token"], 50)
                if extra:
                    worst = ratio
                for name, values in times.items():
                    print(f"{extra:>13} {name:<9} {percentile(values, 50):>8.3f} {percentile(values, 90):>8.3f}"
                          + (f"   {ratio:.2f}" if name == "no token" else ""))
        finally:
            for proc in (tokenless, with_token):
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=30)
            log1.close()
            log2.close()
    if worst > LIMIT:
        print(f"the owner check costs {worst:.2f} times a token's with {EXTRA} sockets more (aim: at most {LIMIT})")
        return 1
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-release/tavrel")
    ARGS = parser.parse_args()
    sys.exit(main())
