#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1, port chosen by the system, for tests of outgoing requests.

Prints the port on the first line of standard output, then serves until killed or until standard input
closes. Routes:
  /status/<n>   answers status n with the body {"status": n} and a line break after it
  /echo         answers 200 with the method, the request headers and the body it received, as JSON
  /slow         waits 30 s before answering (time-limit tests abandon it long before)
  /page/title   an HTML page titled over several lines with a character reference ("가짜 & 페이지")
  /page/redirect  302 to /page/title
  /page/slow    an HTML page that starts answering after 30 s
  /files/<name> a download (application/octet-stream) whose content-disposition names "보고_서.pdf" (encoded)
  HEAD answers every route with its headers only.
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

    def _answer(self, status, body, content_type="application/json", headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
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
        elif self.path == "/page/title":
            self._answer(200, "<html><head><title>\n  가짜 &amp; 페이지\n</title></head><body>x</body></html>",
                         "text/html; charset=utf-8")
        elif self.path == "/page/redirect":
            self._answer(302, "", "text/plain", [("Location", "/page/title")])
        elif self.path == "/page/slow":
            time.sleep(30)
            self._answer(200, "<title>늦은 페이지</title>", "text/html")
        elif self.path.startswith("/files/"):
            self._answer(200, "bytes", "application/octet-stream",
                         [("Content-Disposition", "attachment; filename*=UTF-8''%EB%B3%B4%EA%B3%A0_%EC%84%9C.pdf")])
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
    do_HEAD = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test closes our input (or exits) to stop us


if __name__ == "__main__":
    main()
