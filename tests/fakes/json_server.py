#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1, port chosen by the system, for tests of outgoing requests.

Prints the port on the first line of standard output, then serves until killed or until standard input
closes. Routes:
  /status/<n>   answers status n with the body {"status": n} and a line break after it
  /echo         answers 200 with the method, the request headers and the body it received, as JSON
  /slow         waits 30 s before answering (time-limit tests abandon it long before)
  /api/oauth/usage  the vendor's usage document (a week at 63 % and an Opus week at 20 %) for the bearer
                token "tok-1", 401 for any other
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/status/"):
            n = int(self.path[len("/status/"):])
            self._answer(n, json.dumps({"status": n}) + "\n")
        elif self.path == "/echo":
            self._answer(200, json.dumps({
                "method": self.command,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }))
        elif self.path == "/api/oauth/usage":
            if self.headers.get("Authorization") != "Bearer tok-1":
                self._answer(401, "{}")
                return
            self._answer(200, json.dumps({"limits": [
                {"kind": "weekly_all", "percent": 63, "resets_at": "2025-07-04T06:05:00Z", "severity": "ok"},
                {"kind": "weekly_scoped", "percent": 20, "scope": {"model": {"display_name": "Opus"}}},
            ]}))
        elif self.path == "/slow":
            time.sleep(30)
            self._answer(200, "{}")
        else:
            self._answer(404, "{}")

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle
    do_PATCH = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test closes our input (or exits) to stop us


if __name__ == "__main__":
    main()
