"""HTTP/2 with prior knowledge on the hub's one port, next to HTTP/1.1: the real binary, driven by nghttp and h2load."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from hub import Hub

TOOLS = ("nghttp", "h2load")


def nghttp(url, headers=()):
    """One HTTP/2 request: (status, headers without the pseudo ones, body as nghttp prints it)."""
    with tempfile.TemporaryDirectory() as d:
        har = os.path.join(d, "har.json")
        args = ["nghttp", "-r", har, "-t", "20s"]
        for name, value in headers:
            args += ["-H", f"{name}: {value}"]
        proc = subprocess.run(args + [url], capture_output=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError(f"nghttp failed: {proc.stderr!r}")
        with open(har, encoding="utf-8") as fh:
            response = json.load(fh)["log"]["entries"][0]["response"]
    fields = [(h["name"], h["value"]) for h in response["headers"]]
    status = int(dict(fields)[":status"])
    return status, sorted((n, v) for n, v in fields if not n.startswith(":")), proc.stdout


def lower_headers(headers):
    return sorted((k.lower(), v) for k, v in headers.items() if k.lower() not in ("connection", "transfer-encoding"))


class Http2OnTheHubPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise AssertionError(f"{missing} missing: run scripts/setup.sh (package nghttp2-client)")
        cls.hub = Hub()

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def test_routes_answer_as_over_http11(self):
        for path, headers in [
            ("/api/health", [("accept-encoding", "identity")]),
            ("/api/profile", [("accept-encoding", "identity")]),
            ("/api/nowhere", [("accept-encoding", "identity")]),
        ]:
            # The event stream stays open on a real hub; its HTTP/2 form is compared in the server tests.
            with self.subTest(path=path):
                s1, h1, b1 = self.hub.get(path, headers=dict(headers))
                s2, h2, b2 = nghttp(self.hub.base + path, headers)
                self.assertEqual(s2, s1)
                if path == "/api/health":
                    # The clock moves between the two answers; everything else is the same.
                    d1, d2 = json.loads(b1), json.loads(b2)
                    self.assertEqual(d2.keys(), d1.keys())
                    self.assertEqual({k: v for k, v in d2.items() if k != "now_ms"},
                                     {k: v for k, v in d1.items() if k != "now_ms"})
                    h1 = [h for h in lower_headers(h1) if h[0] != "content-length"]
                    h2 = [h for h in h2 if h[0] != "content-length"]
                else:
                    self.assertEqual(b2, b1)
                    h1 = lower_headers(h1)
                self.assertEqual(h2, h1)

    def test_compressed_answer_and_many_streams(self):
        status, headers, body = nghttp(self.hub.base + "/api/health", [("accept-encoding", "gzip")])
        self.assertEqual(status, 200)
        self.assertIn(("content-encoding", "gzip"), headers)
        self.assertEqual(json.loads(body)["ok"], True)  # nghttp inflated it

        proc = subprocess.run(["h2load", "-n", "500", "-c", "2", "-m", "50", self.hub.base + "/api/health"],
                              capture_output=True, timeout=120, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("500 succeeded, 0 failed", proc.stdout)
        # And HTTP/1.1 on the same port after all that.
        self.assertEqual(self.hub.get("/api/health")[0], 200)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_frame_type(sock):
    head = read_exactly(sock, 9)
    read_exactly(sock, int.from_bytes(head[:3], "big"))
    return head[3]


def read_frames(sock):
    """Frame types read from a raw HTTP/2 connection until the server closes it."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    types = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        types.append(data[3])
        data = data[9 + length:]
    return types


class Http2Stop(unittest.TestCase):
    def test_ctrl_c_sends_goaway_to_an_idle_http2_connection_and_stops_cleanly(self):
        hub = Hub()
        try:
            sock = socket.create_connection(("127.0.0.1", hub.port), timeout=30)
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
            self.assertEqual(read_frame_type(sock), 4)  # the server's SETTINGS: the connection is up and idle
            self.assertEqual(hub.stop(signal.SIGINT), 0)
            self.assertIn(7, read_frames(sock))  # GOAWAY, then the end of the connection
            sock.close()
        finally:
            hub.close()


if __name__ == "__main__":
    unittest.main()
