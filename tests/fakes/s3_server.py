#!/usr/bin/env python3
"""A stand-in for an S3 bucket on 127.0.0.1 (port chosen by the system) that checks presigned URLs.

Usage: s3_server.py DIR ACCESS_KEY SECRET_KEY REGION [SESSION_TOKEN]
       s3_server.py presign METHOD BASE_URL KEY ACCESS_KEY SECRET_KEY REGION   (prints a presigned URL; benchmarks)
Prints the port on the first line of standard output, then serves until killed or until standard input closes.
URLs are path-style, "/BUCKET/KEY": buckets are the folders directly under DIR (a missing one answers 404
NoSuchBucket) and objects the files below them, named by the key. Every request must carry a Signature Version 4
query that this server recomputes with the given credentials (host, date, expiry and every X-Amz- parameter):
a mismatch answers 403. PUT stores the body, GET serves the object (404 when missing), DELETE removes it.
Control paths, unsigned, for tests: POST /__mode/chunked makes GET answers stream without Content-Length,
POST /__mode/length goes back to announced lengths, POST /__mode/stall makes GET answers send their first MiB
without Content-Length and then hang until the mode changes (at most 60 s). POST /__mode/delete-fails makes
DELETE answer 500 InternalError and leave the object, POST /__mode/delete-works goes back.
"""
import calendar
import hashlib
import hmac
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = ACCESS = SECRET = REGION = TOKEN = None
STATE = {"chunked": False, "stall": False, "delete_fails": False}


def encode(text):
    return urllib.parse.quote(text, safe="")


def sign(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def signature_of(method, raw_path, query, host, date, secret, region):
    scope = f"{date[:8]}/{region}/s3/aws4_request"
    canonical = "\n".join([method, raw_path, query, f"host:{host}", "", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = sign(("AWS4" + secret).encode(), date[:8])
    for part in (region, "s3", "aws4_request"):
        k = sign(k, part)
    return hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()


def presign(method, base, key, access, secret, region, lifetime=300):
    host = urllib.parse.urlparse(base).netloc
    date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    params = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": f"{access}/{date[:8]}/{region}/s3/aws4_request",
              "X-Amz-Date": date, "X-Amz-Expires": str(lifetime), "X-Amz-SignedHeaders": "host"}
    query = "&".join(f"{k}={encode(v)}" for k, v in sorted(params.items()))
    raw_path = "/" + "/".join(encode(p) for p in key.split("/"))
    return f"{base}{raw_path}?{query}&X-Amz-Signature={signature_of(method, raw_path, query, host, date, secret, region)}"


def signature_ok(method, raw_path, raw_query, host):
    pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True, strict_parsing=True)
    params = dict(pairs)
    if len(params) != len(pairs):
        return "repeated parameter"
    given = params.pop("X-Amz-Signature", None)
    if not given:
        return "no signature"
    expected_names = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders"}
    if TOKEN is not None:
        expected_names.add("X-Amz-Security-Token")
    if set(params) != expected_names:
        return "parameters " + ",".join(sorted(params))
    if TOKEN is not None and params["X-Amz-Security-Token"] != TOKEN:
        return "session token"
    date = params["X-Amz-Date"]
    scope = f"{date[:8]}/{REGION}/s3/aws4_request"
    if params["X-Amz-Credential"] != f"{ACCESS}/{scope}":
        return "credential"
    if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256" or params["X-Amz-SignedHeaders"] != "host":
        return "algorithm"
    signed_at = calendar.timegm(time.strptime(date, "%Y%m%dT%H%M%SZ"))
    if time.time() > signed_at + int(params["X-Amz-Expires"]) or time.time() < signed_at - 300:
        return "expired"
    query = "&".join(f"{k}={encode(v)}" for k, v in sorted(params.items()))
    if not hmac.compare_digest(signature_of(method, raw_path, query, host, date, SECRET, REGION), given):
        return "signature"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _plain(self, status, text=""):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _object_path(self, raw_path):
        bucket, _, key = urllib.parse.unquote(raw_path.lstrip("/")).partition("/")
        folder = os.path.normpath(os.path.join(ROOT, bucket))
        path = os.path.normpath(os.path.join(folder, key))
        if not bucket or not key or os.path.dirname(folder) != ROOT \
                or not path.startswith(folder + os.sep):
            return None
        return path

    def _checked(self):
        raw_path, _, raw_query = self.path.partition("?")
        why = signature_ok(self.command, raw_path, raw_query, self.headers.get("Host", ""))
        if why:
            self._plain(403, "SignatureDoesNotMatch: " + why)
            return None
        path = self._object_path(raw_path)
        if path is None:
            self._plain(400, "bad key")
            return None
        bucket = urllib.parse.unquote(raw_path.lstrip("/")).partition("/")[0]
        if not os.path.isdir(os.path.join(ROOT, bucket)):
            self._plain(404, "NoSuchBucket")
            return None
        return path

    def do_POST(self):
        if self.path in ("/__mode/chunked", "/__mode/length", "/__mode/stall"):
            STATE["stall"] = self.path.endswith("stall")
            STATE["chunked"] = not self.path.endswith("length")
            self._plain(200, "ok")
        elif self.path in ("/__mode/delete-fails", "/__mode/delete-works"):
            STATE["delete_fails"] = self.path.endswith("fails")
            self._plain(200, "ok")
        else:
            self._plain(405)

    def do_PUT(self):
        path = self._checked()
        if path is None:
            return
        length = int(self.headers.get("Content-Length") or 0)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        self._plain(200)

    def do_GET(self):
        path = self._checked()
        if path is None:
            return
        if not os.path.isfile(path):
            self._plain(404, "NoSuchKey")
            return
        size = os.path.getsize(path)
        chunked = STATE["chunked"]  # an answer keeps its framing when the mode changes under it (a stall ends)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            with open(path, "rb") as src:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    else:
                        self.wfile.write(chunk)
                    if STATE["stall"]:
                        self.wfile.flush()
                        deadline = time.monotonic() + 60
                        while STATE["stall"] and time.monotonic() < deadline:
                            time.sleep(0.05)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except ConnectionError:
            pass  # the client went away (a stalled answer ends this way)

    def do_DELETE(self):
        path = self._checked()
        if path is None:
            return
        if STATE["delete_fails"]:
            self._plain(500, "InternalError")
            return
        if os.path.isfile(path):
            os.remove(path)
        self._plain(204)


def main():
    global ROOT, ACCESS, SECRET, REGION, TOKEN
    if sys.argv[1] == "presign":
        print(presign(*sys.argv[2:9]))
        return
    ROOT, ACCESS, SECRET, REGION = sys.argv[1:5]
    ROOT = os.path.abspath(ROOT)
    TOKEN = sys.argv[5] if len(sys.argv) > 5 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # serve until standard input closes
    server.shutdown()


if __name__ == "__main__":
    main()
