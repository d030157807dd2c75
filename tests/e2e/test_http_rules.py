"""Rules every route of the real binary shares: CORS, the body limit, the plain-text refusals of unreadable
requests, the hub token and the owner-only rule of a hub without one, and the router's own answers."""
import gzip
import http.client
import json
import socket
import unittest

from client import EventStream, call, call_json, raw_request
from hub import Hub, SharedHubCase

TOKEN_NEEDED = {"error": "토큰이 필요해요"}
TUNNEL_REFUSED = {"error": "공용 토큰은 허브가 있는 PC 안에서만 쓸 수 있어요. 다른 기기는 QR 로 붙여 주세요(kel site join)"}
EMPTY_MESSAGE = {"error": "보낼 말이 비었어요. 글이나 첨부를 넣어 주세요"}
BODY_LIMIT = 27_262_976  # 26 MiB
PLAIN = "text/plain; charset=utf-8"
ALLOW_METHODS = "GET,POST,PUT,PATCH,DELETE,OPTIONS"


def header_items(value):
    return [v.strip().lower() for v in (value or "").split(",") if v.strip()]


def request(hub, method, path, headers=None, address="127.0.0.1", body=None):
    """One request with exactly the given headers (Host included when given); gives (status, headers, body)."""
    conn = http.client.HTTPConnection(address, hub.port, timeout=20)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


class Cors(SharedHubCase):
    """The built-in origins, on a hub with a token: the CORS layer answers every OPTIONS itself."""

    ALLOWED = "https://console.tavrel.app"

    hub_settings = {"TAVREL_TOKEN": "cors-hub-token-0123456789"}

    def preflight(self, origin, path="/api/threads"):
        headers = {"Access-Control-Request-Method": "POST",
                   "Access-Control-Request-Headers": "authorization, content-type"}
        if origin:
            headers["Origin"] = origin
        return call(self.hub, "OPTIONS", path, headers=headers)

    def test_preflight_from_an_allowed_origin(self):
        for path in ("/api/threads", "/api/no-such-route"):
            with self.subTest(path=path):
                status, headers, body = self.preflight(self.ALLOWED, path)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers["access-control-allow-origin"], self.ALLOWED)
                self.assertEqual(headers["access-control-allow-methods"], ALLOW_METHODS)
                allowed = header_items(headers["access-control-allow-headers"])
                self.assertIn("*", allowed)
                self.assertIn("authorization", allowed)
                self.assertEqual(headers["access-control-max-age"], "3600")
                self.assertEqual(header_items(headers["vary"]),
                                 ["origin", "access-control-request-method", "access-control-request-headers"])
                self.assertIsNone(headers["access-control-allow-credentials"])

    def test_preflight_from_elsewhere_or_without_origin_allows_no_origin(self):
        for origin in ("https://evil.example", "https://console.tavrel.app.evil.example", None):
            with self.subTest(origin=origin):
                status, headers, body = self.preflight(origin)
                self.assertEqual((status, body), (200, b""))
                self.assertIsNone(headers["access-control-allow-origin"])
                self.assertEqual(headers["access-control-allow-methods"], ALLOW_METHODS)

    def test_ordinary_answers_name_the_allowed_origin_only(self):
        auth = {"Authorization": "Bearer cors-hub-token-0123456789"}
        status, headers, _ = call(self.hub, "GET", "/api/threads", headers=dict(auth, Origin=self.ALLOWED))
        self.assertEqual((status, headers["access-control-allow-origin"]), (200, self.ALLOWED))
        self.assertIn("origin", header_items(headers["vary"]))
        # A refusal carries the header too, so the page can read the error.
        status, headers, _ = call(self.hub, "GET", "/api/threads", headers={"Origin": self.ALLOWED})
        self.assertEqual((status, headers["access-control-allow-origin"]), (401, self.ALLOWED))
        status, headers, _ = call(self.hub, "GET", "/api/threads", headers=dict(auth, Origin="https://evil.example"))
        self.assertEqual(status, 200)  # handled all the same; the browser hides it
        self.assertIsNone(headers["access-control-allow-origin"])
        self.assertIn("origin", header_items(headers["vary"]))


class CorsFromTheSetting(unittest.TestCase):
    def test_listed_origins_replace_the_built_in_ones(self):
        hub = Hub({"TAVREL_CORS_ORIGINS": " https://a.example , ,https://b.example"})
        try:
            for origin, allowed in (("https://a.example", True), ("https://b.example", True),
                                    ("https://console.tavrel.app", False)):
                with self.subTest(origin=origin):
                    status, headers, _ = call(hub, "OPTIONS", "/api/threads", headers={"Origin": origin})
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["access-control-allow-origin"], origin if allowed else None)
                    status, headers, _ = call(hub, "GET", "/api/health", headers={"Origin": origin})
                    self.assertEqual(headers["access-control-allow-origin"], origin if allowed else None)
        finally:
            hub.close()

    def test_a_lone_star_allows_every_origin(self):
        hub = Hub({"TAVREL_CORS_ORIGINS": "  *  "})
        try:
            status, headers, _ = call(hub, "OPTIONS", "/api/threads", headers={"Origin": "https://any.example"})
            self.assertEqual((status, headers["access-control-allow-origin"]), (200, "*"))
            self.assertIn("authorization", header_items(headers["access-control-allow-headers"]))
            self.assertIsNone(headers["vary"])
            status, headers, _ = call(hub, "GET", "/api/health", headers={"Origin": "https://any.example"})
            self.assertEqual((status, headers["access-control-allow-origin"]), (200, "*"))
        finally:
            hub.close()

    def test_an_empty_setting_allows_no_origin(self):
        hub = Hub({"TAVREL_CORS_ORIGINS": ""})
        try:
            status, headers, _ = call(hub, "OPTIONS", "/api/threads", headers={"Origin": "https://console.tavrel.app"})
            self.assertEqual(status, 200)
            self.assertIsNone(headers["access-control-allow-origin"])
        finally:
            hub.close()


class LayersAndRefusals(SharedHubCase):
    hub_settings = {"TAVREL_ENGINE": "echo"}

    def post_blank_message(self, size, chunked=False):
        """POST /api/threads with a JSON body of exactly `size` bytes: an empty text padded with blanks."""
        body = b'{"text":""}'
        body += b" " * (size - len(body))
        head = (f"POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1:{self.hub.port}\r\n"
                "Content-Type: application/json\r\n")
        if chunked:
            head += "Transfer-Encoding: chunked\r\n"
            step = 1 << 20
            body = b"".join(b"%x\r\n" % len(body[i:i + step]) + body[i:i + step] + b"\r\n"
                            for i in range(0, len(body), step)) + b"0\r\n\r\n"
        else:
            head += f"Content-Length: {size}\r\n"
        return raw_request("127.0.0.1", self.hub.port, (head + "\r\n").encode(), body)

    def test_body_over_26_mib_is_refused_with_413(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                status, headers, body = self.post_blank_message(BODY_LIMIT + 1, chunked)
                self.assertEqual(status, 413)
                self.assertEqual(headers["content-type"], PLAIN)
                self.assertEqual(body, b"Failed to buffer the request body: length limit exceeded")
        self.assertEqual(call(self.hub, "GET", "/api/health")[0], 200)

    def test_body_of_exactly_26_mib_reaches_the_handler(self):
        status, headers, body = self.post_blank_message(BODY_LIMIT)
        self.assertEqual((status, json.loads(body)), (400, EMPTY_MESSAGE))

    def test_unreadable_bodies_and_queries(self):
        body_refused = "Failed to deserialize the JSON body into the target type: "
        not_json = "Failed to parse the request body as JSON: "
        unsupported = (415, "Expected request with `Content-Type: application/json`")
        json_type = "application/json"
        cases = [
            # (method, path, content type, body, status, text)
            ("POST", "/api/threads", None, b'{"text":"a"}', *unsupported),
            ("POST", "/api/threads", "text/plain", b'{"text":"a"}', *unsupported),
            ("PUT", "/api/threads/t/title", "application/x-www-form-urlencoded", b"title=a", *unsupported),
            ("POST", "/api/threads", json_type, b'{"text":', 400,
             not_json + "text: EOF while parsing a value at line 1 column 8"),
            ("POST", "/api/threads", json_type, b'{"text":"a"} x', 400, not_json + "trailing characters at line 1 column 14"),
            ("PUT", "/api/threads/t/title", json_type, b"nope", 400, not_json + "expected ident at line 1 column 2"),
            # An unknown key is skipped, but its value must still be well-formed.
            ("POST", "/api/threads", json_type, b'{"text":"x","colour":[1,}', 400,
             not_json + "colour: expected value at line 1 column 25"),
            ("POST", "/api/threads", json_type, b'{"text":"a","text":"b"}', 422,
             body_refused + "duplicate field `text` at line 1 column 18"),
            ("POST", "/api/threads", json_type, b'{"text":"x","location":{"lat":1}}', 422,
             body_refused + "location: missing field `lon` at line 1 column 32"),
            ("POST", "/api/threads", json_type, b'{"text":"x","attachments":[1]}', 422,
             body_refused + "attachments.0: invalid type: integer `1`, expected a string at line 1 column 28"),
            ("POST", "/api/threads", "application/json; charset=utf-8", b"{}", 422,
             body_refused + "missing field `text` at line 1 column 2"),
            ("POST", "/api/threads", "application/vnd.tavrel+json", b'"hello"', 422,
             body_refused + 'invalid type: string "hello", expected struct SendBody at line 1 column 7'),
            ("POST", "/api/threads", json_type, b"[]", 422,
             body_refused + "invalid length 0, expected struct SendBody with 5 elements at line 1 column 2"),
            ("POST", "/api/threads", json_type, b'{"text":5}', 422,
             body_refused + "text: invalid type: integer `5`, expected a string at line 1 column 9"),
            ("POST", "/api/threads", json_type, b'{"text":"a","queue":"yes"}', 422,
             body_refused + 'queue: invalid type: string "yes", expected a boolean at line 1 column 25'),
            ("POST", "/api/threads", json_type, b'{"text":"a","location":{"lat":"x","lon":1}}', 422,
             body_refused + 'location.lat: invalid type: string "x", expected f64 at line 1 column 33'),
            ("PUT", "/api/threads/t/title", json_type, b'{"title":5}', 422,
             body_refused + "title: invalid type: integer `5`, expected a string at line 1 column 10"),
            ("GET", "/api/threads?limit=-1", None, None, 400,
             "Failed to deserialize query string: invalid digit found in string"),
            ("GET", "/api/threads?archived=1", None, None, 400,
             "Failed to deserialize query string: provided string was not `true` or `false`"),
            ("GET", "/api/threads?limit=5&limit=6", None, None, 400,
             "Failed to deserialize query string: duplicate field `limit`"),
            ("GET", "/api/threads/t/messages?limit=", None, None, 400,
             "Failed to deserialize query string: cannot parse integer from empty string"),
            ("GET", "/api/events?thread=a&thread=b", None, None, 400,
             "Failed to deserialize query string: duplicate field `thread`"),
        ]
        for method, path, ctype, body, status, text in cases:
            with self.subTest(method=method, path=path, body=body):
                headers = {"Content-Type": ctype} if ctype else {}
                got, got_headers, got_body = call(self.hub, method, path, body, headers)
                self.assertEqual((got, got_body.decode()), (status, text))
                self.assertEqual(got_headers["content-type"], PLAIN)

    def test_response_compression(self):
        gz = {"Accept-Encoding": "gzip"}
        status, headers, body = call(self.hub, "GET", "/api/health", headers=gz)
        self.assertEqual((status, headers["content-encoding"]), (200, "gzip"))
        self.assertIn("accept-encoding", header_items(", ".join(headers.get_all("vary"))))
        self.assertEqual(json.loads(gzip.decompress(body))["ok"], True)
        # Answers under 32 bytes, codings the hub does not offer, and a refused gzip stay plain.
        for path, accept in (("/api/threads/t/queue", "gzip"), ("/api/health", "deflate, br"),
                             ("/api/health", "gzip;q=0")):
            with self.subTest(path=path, accept=accept):
                status, headers, body = call(self.hub, "GET", path, headers={"Accept-Encoding": accept})
                self.assertEqual((status, headers["content-encoding"]), (200, None))
                json.loads(body)
        stream = EventStream(self.hub.base, headers=gz)
        try:
            self.assertIsNone(stream.resp.getheader("content-encoding"))
            self.assertEqual(stream.next()[:2], ("reset", "{}"))
        finally:
            stream.close()

    def test_router_answers_unknown_paths_and_methods_without_a_body(self):
        status, headers, body = call(self.hub, "PUT", "/api/threads", b"{}", {"Content-Type": "application/json"})
        self.assertEqual((status, body), (405, b""))
        self.assertEqual(sorted(header_items(headers["allow"])), ["get", "head", "post"])
        for path in ("/api/threads/", "/api/nothing", "/"):
            with self.subTest(path=path):
                self.assertEqual(call(self.hub, "GET", path)[::2], (404, b""))
        # HEAD runs the GET handler and drops the body.
        status, headers, body = call(self.hub, "HEAD", "/api/threads")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["etag"], call(self.hub, "GET", "/api/threads")[1]["etag"])


class HubToken(SharedHubCase):
    TOKEN = "e2e-hub-token-abcdefghijklmnop"

    hub_settings = {"TAVREL_TOKEN": TOKEN, "TAVREL_ENGINE": "echo"}

    def test_the_token_is_taken_from_the_bearer_header_only(self):
        good = f"Bearer {self.TOKEN}"
        self.assertEqual(call_json(self.hub, "GET", "/api/threads", headers={"Authorization": good}),
                         (200, {"threads": []}))
        refused = [None, "Bearer wrong-token", f"bearer {self.TOKEN}", f"Bearer  {self.TOKEN}", self.TOKEN,
                   f"Basic {self.TOKEN}"]
        for value in refused:
            with self.subTest(authorization=value):
                headers = {"Authorization": value} if value else {}
                self.assertEqual(call_json(self.hub, "GET", "/api/threads", headers=headers), (401, TOKEN_NEEDED))
        # The hub token in the query is not a credential, not even on the event stream that reads one.
        self.assertEqual(call_json(self.hub, "GET", f"/api/threads?token={self.TOKEN}"), (401, TOKEN_NEEDED))
        self.assertEqual(call_json(self.hub, "GET", f"/api/events?token={self.TOKEN}"), (401, TOKEN_NEEDED))
        stream = EventStream(self.hub.base, headers={"Authorization": good})
        try:
            self.assertEqual(stream.next()[0], "reset")
        finally:
            stream.close()

    def test_every_hub_route_asks_for_the_token(self):
        for method, path, body in (("POST", "/api/threads", {"text": "몰래"}), ("GET", "/api/search?q=a", None),
                                   ("GET", "/api/queue", None), ("POST", "/api/threads/t/cancel", None),
                                   ("POST", "/api/threads/t/handoff", None), ("DELETE", "/api/threads/t", None),
                                   ("GET", "/api/profile", None)):
            with self.subTest(path=path):
                self.assertEqual(call_json(self.hub, method, path, body), (401, TOKEN_NEEDED))

    def test_health_stays_open(self):
        status, doc = call_json(self.hub, "GET", "/api/health")
        self.assertEqual((status, doc["auth"]), (200, True))

    def test_a_body_without_the_token_is_refused_before_it_is_read(self):
        # With the token an unreadable body gets its reader's refusal; without it the body is never read.
        headers = {"Content-Type": "application/json", "Authorization": f"Bearer {self.TOKEN}"}
        status, _, body = call(self.hub, "POST", "/api/threads", b"{", headers)
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith(b"Failed to parse the request body as JSON: "), body)
        self.assertEqual(call_json(self.hub, "POST", "/api/threads", b"{", {"Content-Type": "application/json"}),
                         (401, TOKEN_NEEDED))

    def test_the_hub_token_through_the_tunnel_is_refused(self):
        headers = {"Authorization": f"Bearer {self.TOKEN}", "cf-connecting-ip": "203.0.113.9"}
        self.assertEqual(call_json(self.hub, "GET", "/api/threads", headers=headers), (401, TUNNEL_REFUSED))
        # A hub with a token serves its holders under any host name.
        headers = {"Authorization": f"Bearer {self.TOKEN}", "Host": "hub.example"}
        self.assertEqual(request(self.hub, "GET", "/api/threads", headers)[0], 200)


def outward_address():
    """An address of this machine that is not loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))  # no packet is sent; this only picks the outgoing interface
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


class OpenHubServesOnlyItsOwner(SharedHubCase):
    """Without a token only a loopback caller that names a loopback host and did not come through the tunnel is
    served; health stays open to everyone."""

    hub_settings = {"TAVREL_ENGINE": "echo"}
    hub_host = "0.0.0.0"

    def test_loopback_host_names_are_served(self):
        for host in (f"127.0.0.1:{self.hub.port}", f"localhost:{self.hub.port}", "localhost", f"[::1]:{self.hub.port}"):
            with self.subTest(host=host):
                status, _, body = request(self.hub, "GET", "/api/threads", {"Host": host})
                self.assertEqual(status, 200, body)

    def test_other_host_names_and_tunnel_requests_need_a_token(self):
        cases = [{"Host": "some.example"}, {"Host": f"some.example:{self.hub.port}"}, {"Host": "127.0.0.1.example"},
                 {"Host": f"127.0.0.1:{self.hub.port}", "cf-connecting-ip": "203.0.113.9"}]
        for headers in cases:
            with self.subTest(headers=headers):
                status, got, body = request(self.hub, "GET", "/api/threads", headers)
                self.assertEqual((status, json.loads(body)), (401, TOKEN_NEEDED))
                status, _, _ = request(self.hub, "GET", "/api/health", headers)
                self.assertEqual(status, 200)
                status, _, _ = request(self.hub, "OPTIONS", "/api/threads", headers)
                self.assertEqual(status, 200)

    def test_a_caller_from_another_address_needs_a_token(self):
        address = outward_address()
        if address is None:
            self.skipTest("this machine has no address besides loopback")
        status, _, body = request(self.hub, "GET", "/api/threads", {"Host": f"127.0.0.1:{self.hub.port}"}, address)
        self.assertEqual((status, json.loads(body)), (401, TOKEN_NEEDED))
        self.assertEqual(request(self.hub, "GET", "/api/health", {"Host": "localhost"}, address)[0], 200)


if __name__ == "__main__":
    unittest.main()
