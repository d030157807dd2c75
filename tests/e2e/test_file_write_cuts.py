"""Write routes whose change spans the store and a file, against the real binary, cut: 100 callers per route close
their connection (half of them with a reset) 0-20 ms after writing the request, half of them while another
connection holds chat.db's write lock, and the hub is killed while the last of them wait for the store. After the
restart no record is half: every body in blobs/ has its record and every record its body, an upload key has made
at most one attachment (and a claim of it answers that one), and a fleet change is in fleet-state.json exactly when
its act line is in both audit logs."""
import json
import os
import random
import signal
import socket
import sqlite3
import struct
import tempfile
import unittest
import uuid

from client import call
from hub import Hub, json_lines, wait_for
from test_fleet import OP, TOKEN
from test_s3_relay import Bucket

CALLERS = 100


def cut_call(hub, method, path, body, headers, rng):
    """Writes the whole request, then goes 0-20 ms later without reading the answer (a reset half the time)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{hub.port}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    sock = socket.create_connection(("127.0.0.1", hub.port), timeout=10)
    try:
        sock.sendall(head.encode() + body)
        sock.settimeout(rng.uniform(0, 0.02))
        try:
            sock.recv(1)  # the answer may come first: the caller goes all the same
        except (socket.timeout, OSError):
            pass
        if rng.random() < 0.5:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        sock.close()


class HeldWriteLock:
    """Another connection holding chat.db's write lock: the hub's writes wait for it."""

    def __init__(self, data_dir):
        self.conn = sqlite3.connect(os.path.join(data_dir, "chat.db"), timeout=30, isolation_level=None)

    def __enter__(self):
        self.conn.execute("BEGIN IMMEDIATE")
        return self

    def __exit__(self, *exc):
        self.conn.execute("ROLLBACK")
        self.conn.close()


def records(data_dir):
    """The stored names of the attachment records, and their upload keys."""
    db = sqlite3.connect(os.path.join(data_dir, "chat.db"), timeout=30)
    try:
        rows = db.execute("SELECT stored_name, upload_key FROM attachments").fetchall()
    finally:
        db.close()
    return {name for name, _ in rows}, [key for _, key in rows if key is not None]


def bodies(data_dir):
    folder = os.path.join(data_dir, "blobs")
    return {name for name in os.listdir(folder) if not name.startswith(".")}


def form(name, content):
    boundary = "----cut" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n\r\n").encode()
    body += content + f"\r\n--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


class FileWriteCuts(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(86)
        self.bucket = Bucket()
        self.addCleanup(self.bucket.close)
        self.settings = self.bucket.hub_settings(TAVREL_TOKEN=TOKEN)
        data = tempfile.TemporaryDirectory()
        self.addCleanup(data.cleanup)
        self.data_dir = data.name
        self.hub = Hub(self.settings, data_dir=self.data_dir)
        self.addCleanup(lambda: self.hub.close())
        status, _, body = call(self.hub, "POST", "/api/threads", {"text": "파일 받을 갈래"}, OP)
        self.assertEqual(status, 200, body)
        self.thread = json.loads(body)["thread"]["id"]

    def cut_callers(self, request):
        """CALLERS cut calls of request(i) -> (method, path, body, headers): the first half with the store free
        (then the clean-up of their cuts is awaited while the hub runs), the second half while the write lock is
        held, the last of them in flight when the hub is killed. The hub is then started again on the same data."""
        half = CALLERS // 2
        for i in range(half):
            cut_call(self.hub, *request(i), self.rng)
        # Cut callers leave nothing behind while the hub runs: no body waits for the next start.
        wait_for(lambda: records(self.data_dir)[0] == bodies(self.data_dir), what="every body with its record")
        with HeldWriteLock(self.data_dir):
            for i in range(half, CALLERS):
                cut_call(self.hub, *request(i), self.rng)
            self.hub.stop(signal.SIGKILL)
        self.hub = Hub(self.settings, data_dir=self.data_dir)
        # Bodies the kill left half written are gone with the start, as are those it left without their record.
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "blobs", ".incoming")), [])

    def test_uploads_leave_no_body_without_its_record(self):
        def request(i):
            ctype, body = form(f"cut-{i}.txt", os.urandom(64 * 1024))
            return "POST", f"/api/threads/{self.thread}/uploads", body, {**OP, "Content-Type": ctype}

        self.cut_callers(request)
        names, _ = records(self.data_dir)
        self.assertEqual(names, bodies(self.data_dir))
        # The same upload again is a new whole attachment.
        method, path, body, headers = request(CALLERS)
        status, _, answer = call(self.hub, method, path, body, headers)
        self.assertEqual(status, 200, answer)
        [record] = json.loads(answer)["attachments"]
        self.assertEqual(records(self.data_dir)[0], bodies(self.data_dir))
        self.assertIn(record["stored_name"], bodies(self.data_dir))

    def test_an_upload_key_makes_one_attachment_across_a_kill(self):
        keys = [f"tavrel-inbox/{uuid.uuid4()}" for _ in range(CALLERS + 1)]
        for key in keys:
            path = os.path.join(self.bucket.objects, *key.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(os.urandom(4096))
        # A claim answered while the bucket refuses the DELETE, then a kill: the object is still there.
        self.bucket.mode("delete-fails")
        status, _, answer = call(self.hub, "POST", f"/api/threads/{self.thread}/uploads/s3",
                                 {"key": keys[CALLERS], "name": "answered.bin"}, OP, timeout=60)
        self.assertEqual(status, 200, answer)
        [answered] = json.loads(answer)["attachments"]

        def request(i):
            body = json.dumps({"key": keys[i], "name": f"cut-{i}.bin"}).encode()
            return ("POST", f"/api/threads/{self.thread}/uploads/s3", body,
                    {**OP, "Content-Type": "application/json"})

        self.cut_callers(request)
        self.bucket.mode("delete-works")
        names, stored_keys = records(self.data_dir)
        self.assertEqual(names, bodies(self.data_dir))
        self.assertEqual(len(stored_keys), len(set(stored_keys)))
        # Every key claimed again answers its one attachment: the one stored before, or one stored now.
        for i, key in enumerate(keys):
            status, _, answer = call(self.hub, "POST", f"/api/threads/{self.thread}/uploads/s3",
                                     {"key": key, "name": f"again-{i}.bin"}, OP, timeout=60)
            self.assertEqual(status, 200, (key, answer))
            [record] = json.loads(answer)["attachments"]
            if i == CALLERS:
                self.assertEqual(record["id"], answered["id"], "the claim before the kill made a second attachment")
        names, stored_keys = records(self.data_dir)
        self.assertEqual(sorted(stored_keys), sorted(keys))
        self.assertEqual(names, bodies(self.data_dir))
        wait_for(lambda: not any(self.bucket.has(key) for key in keys), what="every claimed object removed")

    def fleet_get(self, path):
        status, _, answer = call(self.hub, "GET", path, None, OP)
        return status, (json.loads(answer) if status == 200 else None)

    def node_view(self, node):
        status, view = self.fleet_get(f"/api/fleet/nodes/{node}")
        return view if status == 200 else None

    def fabric(self):
        return {n["node"] for n in self.fleet_get("/api/fleet/fabric")[1]["nodes"]}

    def grants(self):
        return {g["subject"] for g in self.fleet_get("/api/fleet/grants")[1]["grants"]}

    def held(self, node, taint):
        view = self.node_view(node)
        return view is not None and taint in (view.get("held") or [])

    def fleet_acts(self):
        """Every act of the fleet administration as a row: the verb of its line, what is there before the cut
        callers (one call per caller, or none), the act of caller i, the name its line carries (the node, or a grant's
        subject), whether the hub after the restart holds the change of caller i, and whether a kept change leaves
        nothing for a retry of the act (then 404)."""
        def label(node, key="room", value="attic"):
            return "POST", "/api/fleet/label", {"node": node, "key": key, "value": value}

        def grant(subject):
            return "POST", "/api/fleet/grants", {"subject": subject, "privilege": "view", "nodes": ["*"]}

        def line_node(line):
            return line.get("node")

        def line_subject(line):
            return line.get("what", {}).get("subject")

        def line_key(line):
            return line.get("what", {}).get("key") if line.get("node") == "cut-pi" else None

        return [
            ("enroll", None, lambda i: ("POST", "/api/fleet/fabric", {"node": f"e{i}", "os": "linux"}),
             line_node, "e{}", lambda i: f"e{i}" in self.fabric(), False),
            ("decommission", lambda i: ("POST", "/api/fleet/fabric", {"node": f"d{i}", "os": "linux"}),
             lambda i: ("DELETE", f"/api/fleet/fabric/d{i}", None),
             line_node, "d{}", lambda i: f"d{i}" not in self.fabric(), True),
            ("forget", lambda i: label(f"f{i}"), lambda i: ("DELETE", f"/api/fleet/nodes/f{i}", None),
             line_node, "f{}", lambda i: self.node_view(f"f{i}") is None, True),
            ("grant", None, lambda i: grant(f"g{i}"),
             line_subject, "g{}", lambda i: f"g{i}" in self.grants(), False),
            ("revoke", lambda i: grant(f"r{i}"), lambda i: ("DELETE", f"/api/fleet/grants/r{i}", None),
             line_subject, "r{}", lambda i: f"r{i}" not in self.grants(), True),
            ("label", lambda i: label("cut-pi", "seed") if i == 0 else None,
             lambda i: label("cut-pi", f"k{i}", f"v{i}"),
             line_key, "k{}", lambda i: f"k{i}" in (self.node_view("cut-pi") or {}).get("labels", {}), False),
            ("desired", None, lambda i: ("PUT", f"/api/fleet/desired/s{i}", {"attrs": {"version": "1.2"}}),
             line_node, "s{}", lambda i: f"s{i}" in self.fleet_get("/api/fleet/desired")[1]["desired"], False),
            ("cordon", lambda i: label(f"c{i}"),
             lambda i: ("POST", "/api/fleet/cordon", {"node": f"c{i}", "taint": "cordon", "on": True}),
             line_node, "c{}", lambda i: self.held(f"c{i}", "cordon"), False),
            ("drain", lambda i: label(f"n{i}"), lambda i: ("POST", "/api/fleet/drain", {"node": f"n{i}"}),
             line_node, "n{}", lambda i: self.held(f"n{i}", "drain"), False),
        ]

    def test_every_fleet_change_is_kept_only_with_its_act_line(self):
        for verb, seed, act, named, name, kept, gone_once_kept in self.fleet_acts():
            with self.subTest(verb):
                for i in range(CALLERS):
                    if seed and seed(i):
                        status, _, answer = call(self.hub, *seed(i), OP)
                        self.assertEqual(status, 200, answer)

                def request(i):
                    method, path, body = act(i)
                    data = json.dumps(body).encode() if body is not None else b""
                    return method, path, data, {**OP, "Content-Type": "application/json"}

                self.cut_callers(request)
                self.assertFalse(os.path.exists(os.path.join(self.data_dir, "fleet-state.json.act")))
                held = [kept(i) for i in range(CALLERS)]
                for log in ("fleet-audit-acts.jsonl", "fleet-audit.jsonl"):
                    lines = [line for line in json_lines(os.path.join(self.data_dir, log))
                             if line.get("verb") == verb]
                    by_name = {}
                    for line in lines:
                        by_name.setdefault(named(line), []).append(line)
                    for i in range(CALLERS):
                        self.assertEqual(len(by_name.get(name.format(i), [])), 1 if held[i] else 0,
                                         (log, verb, i, held[i]))
                # The first act again: answered as documented, and then held.
                status, _, answer = call(self.hub, *act(0), OP)
                self.assertEqual(status, 404 if held[0] and gone_once_kept else 200, (verb, answer))
                self.assertTrue(kept(0), verb)

if __name__ == "__main__":
    unittest.main()
