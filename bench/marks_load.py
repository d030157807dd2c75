"""Marks under load, against a Release hub on loopback (bounded counts, temporary data folder).

  python3 bench/marks_load.py [--binary build-release/tavrel] [--changes 200]

1. PATCH /api/threads/{id}/chips from 2 and then 8 concurrent clients, `--changes` each, every client on its own
   thread and chip, over a chip state already holding 400 threads near 128 KiB: changes per second, p50/p99 and
   the share of 409 answers.
2. Growth of chat.db (with its WAL, after a checkpoint) per 1,000 chip changes: every write keeps a history row
   with the whole state.
3. PUT /api/tabs renaming a tab that 5,000 threads hold: the time of the request.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from hub import Hub  # noqa: E402


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class Client:
    def __init__(self, hub):
        self.conn = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=30)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        self.conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        return resp.status, resp.read()


def sqlite(db, sql):
    subprocess.run(["sqlite3", "-cmd", ".timeout 10000", db], input=sql.encode(), check=True, capture_output=True)


def db_bytes(db):
    sqlite(db, "PRAGMA wal_checkpoint(TRUNCATE);")
    return sum(os.path.getsize(p) for p in (db, db + "-wal") if os.path.exists(p))


def seed_state(db, size=127 * 1024):
    """400 threads (none of them real) whose compact text is `size` bytes."""
    state = {f"old-{i:03d}": {"t": "x" * 280, "_at": 1000 + i} for i in range(400)}
    state["old-399"]["t"] += "x" * (size - len(compact(state)))
    sqlite(db, "INSERT OR REPLACE INTO prefs (key,value,rev) VALUES ('thread_chips', '%s', 1);" % compact(state))


def new_threads(hub, n):
    c = Client(hub)
    ids = []
    for i in range(n):
        status, raw = c.call("POST", "/api/threads", {"text": f"벤치 {i}"})
        assert status == 200, (status, raw)
        ids.append(json.loads(raw)["thread"]["id"])
    return ids


def patch_round(hub, threads, changes):
    """Each client toggles its own chip on its own thread `changes` times."""
    times, conflicts, errors = [], [0], []
    lock = threading.Lock()
    gate = threading.Barrier(len(threads))

    def run(i, tid):
        c = Client(hub)
        gate.wait()
        for k in range(changes):
            t0 = time.perf_counter()
            status, raw = c.call("PATCH", f"/api/threads/{tid}/chips", {f"c{i}": k % 2 == 0})
            dt = time.perf_counter() - t0
            with lock:
                times.append(dt)
                if status == 409:
                    conflicts[0] += 1
                elif status != 200:
                    errors.append((status, raw[:200]))

    workers = [threading.Thread(target=run, args=(i, t)) for i, t in enumerate(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    wall = time.perf_counter() - start
    if errors:
        raise SystemExit(f"errors: {errors[:3]}")
    times.sort()
    return {
        "clients": len(threads),
        "changes/s": round(len(times) / wall),
        "p50 ms": round(statistics.median(times) * 1000, 2),
        "p99 ms": round(times[int(len(times) * 0.99) - 1] * 1000, 2),
        "409 share": round(conflicts[0] / len(times), 4),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("TAVREL_BINARY", "build-release/tavrel"))
    ap.add_argument("--changes", type=int, default=200)
    args = ap.parse_args()
    os.environ["TAVREL_BINARY"] = os.path.abspath(args.binary)
    import hub as hub_module
    hub_module.BINARY = os.environ["TAVREL_BINARY"]
    settings = {"TAVREL_ENGINE": "echo", "TAVREL_LOG": "warn"}

    with tempfile.TemporaryDirectory() as data:
        db = os.path.join(data, "chat.db")
        h = Hub(settings, data_dir=data)
        try:
            threads = new_threads(h, 8)
            for clients in (2, 8):
                seed_state(db)
                print(json.dumps(patch_round(h, threads[:clients], args.changes)))

            seed_state(db)
            before = db_bytes(db)
            patch_round(h, threads[:2], 500)
            grown = db_bytes(db) - before
            print(json.dumps({"chat.db growth per 1000 chip changes (MiB)": round(grown / 2**20, 2)}))
        finally:
            h.stop()

        # 5,000 threads on one channel, written while the hub is down.
        now = int(time.time() * 1000)
        rows = ",".join(f"('bench-{i:05d}','갈래 {i}','idle','',{now - i},0,'공모전')" for i in range(5000))
        sqlite(db, f"INSERT INTO threads (id,title,state,preview,updated_at_ms,message_count,channel) VALUES {rows};")
        h = Hub(settings, data_dir=data)
        try:
            c = Client(h)
            t0 = time.perf_counter()
            status, raw = c.call("PUT", "/api/tabs", {"tabs": ["대회", "노을바다"], "rename": {"공모전": "대회"}})
            dt = time.perf_counter() - t0
            assert status == 200, (status, raw)
            print(json.dumps({"PUT /api/tabs renaming a tab of 5000 threads (s)": round(dt, 2)}))
        finally:
            h.stop()


if __name__ == "__main__":
    main()
