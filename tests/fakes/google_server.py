#!/usr/bin/env python3
"""A stand-in for Google's OAuth token endpoint and Calendar events API, on 127.0.0.1 (port chosen by the
system), for tests of the hub's Google path. Reached through the real curl.

Usage: google_server.py CONFIG LOG. Prints the port on the first line of standard output, then serves until
standard input closes or it is killed. Every request is appended to LOG as one JSON line {"method", "path",
"query" (name -> list of values), "headers" (lower-case names), "body"}. CONFIG is a JSON file read at every
request (missing: all defaults):

  "valid_tokens": [TEXT]   access tokens the API accepts besides those this server issued (default ["good"])
  "refresh": {"status": N, "body": VALUE} answer of POST /token instead of a new token
  "expires_in": VALUE      member of a new token's answer (default 3599; "omit" leaves it out)
  "pages": N, "per_page": M   the listing has N pages of M items each (default 1 page of 2 items); every page
                           but the last carries a nextPageToken. Items are numbered e<page>-<i>; item "e1-1" is
                           cancelled, the others are timed events.
  "list": {"status": N, "body": TEXT}   answer of every listing request instead of the pages
  "write": {"status": N, "body": TEXT}  answer of every create, change and delete instead of the defaults

Routes: POST /token (form: grant_type, refresh_token, client_id, client_secret) answers
{"access_token": "tok-<n>", "expires_in": ...}; GET /calendar/v3/calendars/primary/events lists; POST there
creates (answers the sent resource with id "new-1" and an htmlLink); PATCH and DELETE .../events/<id> change
(the sent resource with that id) and delete (204, empty). The API answers 401 {"error": {"code": 401,
"message": "Invalid Credentials"}} to a bearer token it does not know.
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENTS = "/calendar/v3/calendars/primary/events"
lock = threading.Lock()
issued = set()
counter = [0]


def config():
    path = sys.argv[1]
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    return {}


def item(page, i):
    out = {"id": f"e{page}-{i}", "status": "confirmed", "summary": f"일정 {page}-{i}",
           "start": {"dateTime": "2025-03-15T10:00:00+09:00", "timeZone": "Asia/Seoul"},
           "end": {"dateTime": "2025-03-15T11:00:00+09:00", "timeZone": "Asia/Seoul"},
           "htmlLink": f"https://calendar.google.com/event?eid={page}-{i}"}
    if page == 1 and i == 1:
        out["status"] = "cancelled"
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body):
        data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with lock:
            with open(sys.argv[2], "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": url.path, "query": query,
                                    "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body},
                                   ensure_ascii=False) + "\n")
        cfg = config()
        if url.path == "/token" and self.command == "POST":
            if "refresh" in cfg:
                return self._answer(cfg["refresh"].get("status", 200), cfg["refresh"].get("body", ""))
            with lock:
                counter[0] += 1
                token = f"tok-{counter[0]}"
                issued.add(token)
            answer = {"access_token": token, "token_type": "Bearer"}
            if cfg.get("expires_in", 3599) != "omit":
                answer["expires_in"] = cfg.get("expires_in", 3599)
            return self._answer(200, answer)
        if not url.path.startswith(EVENTS):
            return self._answer(404, {"error": {"code": 404, "message": "Not Found"}})
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with lock:
            known = token in issued or token in cfg.get("valid_tokens", ["good"])
        if not known:
            return self._answer(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        if url.path == EVENTS and self.command == "GET":
            if "list" in cfg:
                return self._answer(cfg["list"].get("status", 200), cfg["list"].get("body", ""))
            pages, per_page = cfg.get("pages", 1), cfg.get("per_page", 2)
            page = int(query.get("pageToken", ["p1"])[0][1:])
            answer = {"items": [item(page, i) for i in range(1, per_page + 1)]}
            if page < pages:
                answer["nextPageToken"] = f"p{page + 1}"
            return self._answer(200, answer)
        if "write" in cfg:
            return self._answer(cfg["write"].get("status", 200), cfg["write"].get("body", ""))
        sent = json.loads(body) if body else {}
        if url.path == EVENTS and self.command == "POST":
            sent.update({"id": "new-1", "status": "confirmed", "htmlLink": "https://calendar.google.com/event?eid=new-1"})
            return self._answer(200, sent)
        event_id = urllib.parse.unquote(url.path[len(EVENTS) + 1:])
        if self.command == "PATCH":
            sent.update({"id": event_id, "status": "confirmed"})
            return self._answer(200, sent)
        if self.command == "DELETE":
            return self._answer(204, "")
        return self._answer(405, {"error": {"code": 405, "message": "Method Not Allowed"}})

    do_GET = _handle
    do_POST = _handle
    do_PATCH = _handle
    do_DELETE = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
