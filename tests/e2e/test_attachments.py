"""Uploads, sending a message with attachments, downloads, and the browser-surface questions, through the real
binary."""
import http.client
import json
import os
import resource
import signal
import threading
import time
import unittest
import urllib.parse
import uuid

from client import call, raw_request
from faults import refused_records
from hub import Hub, SharedHubCase


def form(parts, boundary=None):
    """parts: (headers dict, bytes). Gives (content type, body)."""
    boundary = boundary or "----tavrel" + uuid.uuid4().hex
    out = b""
    for head, content in parts:
        out += b"--" + boundary.encode() + b"\r\n"
        for k, v in head.items():
            out += f"{k}: {v}\r\n".encode()
        out += b"\r\n" + content + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return f"multipart/form-data; boundary={boundary}", out


def file_part(name, content, content_type=None, field="file"):
    head = {"Content-Disposition": f'form-data; name="{field}"; filename="{name}"'}
    if content_type:
        head["Content-Type"] = content_type
    return head, content


def upload(hub, thread_id, parts, headers=None):
    ctype, body = form(parts)
    hdrs = {"Content-Type": ctype}
    hdrs.update(headers or {})
    return call(hub, "POST", f"/api/threads/{thread_id}/uploads", body, hdrs)


LIMIT = 26_214_400


def chunked(body, piece=1 << 20):
    """The body in chunked transfer coding, in pieces of one MiB."""
    out = bytearray()
    for at in range(0, len(body), piece):
        part = body[at:at + piece]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


class Attachments(SharedHubCase):
    hub_settings = {"TAVREL_ENGINE": "echo"}

    def new_thread(self):
        status, _, body = call(self.hub, "POST", "/api/threads", {"text": "첨부 시험"})
        self.assertEqual(status, 200, body)
        return json.loads(body)["thread"]["id"]

    def wait_for_answer(self, thread_id, contains):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, _, body = call(self.hub, "GET", f"/api/threads/{thread_id}/messages")
            self.assertEqual(status, 200, body)
            doc = json.loads(body)
            messages = doc["messages"] if isinstance(doc, dict) else doc
            for m in messages:
                if m["author"] == "agent" and m["delivery"] == "done" and contains in m["text"]:
                    return m
            time.sleep(0.05)
        self.fail(f"no answer containing {contains!r}")

    def test_upload_send_and_download_byte_for_byte(self):
        thread_id = self.new_thread()
        picture = os.urandom(200_000) + b"\r\n--" + os.urandom(1000) + b"\r\n"
        status, _, body = upload(self.hub, thread_id, [
            file_part("사진 1.png", picture, "image/png", field="a"),
            file_part("notes.txt", "메모\n".encode(), field="b"),
        ])
        self.assertEqual(status, 200, body)
        records = json.loads(body)["attachments"]
        self.assertEqual([r["file_name"] for r in records], ["사진 1.png", "notes.txt"])
        self.assertEqual(records[0]["size_bytes"], len(picture))
        self.assertEqual(records[0]["content_type"], "image/png")
        self.assertEqual(records[1]["content_type"], "text/plain; charset=utf-8")
        self.assertEqual(sorted(records[0].keys()), ["content_type", "file_name", "id", "size_bytes", "stored_name"])

        ids = [r["id"] for r in records]
        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/messages",
                               {"text": "이 파일들 봐 줘", "attachments": ids})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["user_message"]["attachments"], ids)
        # The echo engine counts the files whose paths reached it.
        self.wait_for_answer(thread_id, "첨부 2개도 함께 받았습니다.")

        status, headers, got = call(self.hub, "GET", f"/api/attachments/{ids[0]}")
        self.assertEqual(status, 200)
        self.assertEqual(got, picture)
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertEqual(headers["Content-Disposition"], "inline; filename*=UTF-8''%EC%82%AC%EC%A7%84%201.png")
        self.assertEqual(headers["Cache-Control"], "private, max-age=31536000, immutable")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIsNone(headers.get("Content-Security-Policy"))

    def test_html_upload_is_served_as_a_sandboxed_download(self):
        page = b"<script>alert(document.cookie)</script>"
        status, _, body = upload(self.hub, "t-html", [file_part("page.html", page, "text/html")])
        self.assertEqual(status, 200, body)
        att = json.loads(body)["attachments"][0]
        status, headers, got = call(self.hub, "GET", f"/api/attachments/{att['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(got, page)
        self.assertTrue(headers["Content-Disposition"].startswith("attachment;"), headers["Content-Disposition"])
        self.assertEqual(headers["Content-Security-Policy"], "sandbox")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_file_size_limit(self):
        status, _, body = upload(self.hub, "t-size", [file_part("exact.bin", b"\0" * LIMIT)])
        self.assertEqual(status, 200, body)
        status, _, body = upload(self.hub, "t-size", [file_part("over.bin", b"\0" * (LIMIT + 1))])
        self.assertEqual(status, 413, body)
        self.assertEqual(json.loads(body), {"error": "파일이 너무 커요(25.0MB). 25MB 까지 올릴 수 있어요."})

    def test_uploads_past_the_body_limit_get_the_size_text(self):
        # Past the body limit of 26 MiB (27,262,976 bytes) the form cannot be read whole; the answer is still the
        # file limit's 413 with the file's size, whether the client announced the length (and waited for the
        # go-ahead, as curl does for large bodies: the hub answers without taking the body) or sent it chunked.
        url = urllib.parse.urlparse(self.hub.base)
        mib = 1 << 20
        for size in [27_262_977 - 100, 26 * mib, 27 * mib, 40 * mib]:
            for framing in ["content-length", "chunked"]:
                with self.subTest(size=size, framing=framing):
                    ctype, body = form([file_part("big.bin", b"\0" * size)])
                    self.assertGreater(len(body), 27_262_976)
                    if framing == "content-length":
                        status, answer = self.announce_and_wait(url, ctype, len(body))
                    else:
                        status, _, answer = raw_request(url.hostname, url.port, (
                            "POST /api/threads/t-size/uploads HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            f"Content-Type: {ctype}\r\nTransfer-Encoding: chunked\r\n\r\n").encode(),
                            chunked(body), timeout=60)
                    self.assertEqual(status, 413, answer[:200])
                    self.assertEqual(json.loads(answer),
                                     {"error": f"파일이 너무 커요({size / mib:.1f}MB). 25MB 까지 올릴 수 있어요."})

    def announce_and_wait(self, url, ctype, length):
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
        try:
            conn.putrequest("POST", "/api/threads/t-size/uploads")
            conn.putheader("Content-Type", ctype)
            conn.putheader("Content-Length", str(length))
            conn.putheader("Expect", "100-continue")
            conn.endheaders()
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def test_malformed_forms(self):
        status, _, body = call(self.hub, "POST", "/api/threads/t/uploads", b"{}",
                               {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertEqual(body, b"Invalid `boundary` for `multipart/form-data` request")

        status, _, body = call(self.hub, "POST", "/api/threads/t/uploads", b"--b\r\nno header line\r\n\r\nx\r\n--b--",
                               {"Content-Type": "multipart/form-data; boundary=b"})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": "올린 파일을 읽지 못했어요. 다시 올려 주세요"})

        status, _, body = call(self.hub, "POST", "/api/threads/t/uploads",
                               b"--b\r\nContent-Disposition: form-data; name=f\r\n\r\ncut short",
                               {"Content-Type": "multipart/form-data; boundary=b"})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": "파일 내용을 읽지 못했어요. 다시 올려 주세요"})

        status, _, body = call(self.hub, "POST", "/api/threads/t/uploads", b"--b--\r\n",
                               {"Content-Type": "multipart/form-data; boundary=b"})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": "올린 파일이 없어요. 파일을 골라 다시 올려 주세요"})
        self.assertIn("업로드를 읽지 못했다", self.hub.output())
        self.assertIn("업로드 본문을 읽지 못했다", self.hub.output())

    def test_missing_record_and_missing_body(self):
        status, _, body = call(self.hub, "GET", "/api/attachments/no-such-id")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body), {"error": "첨부가 없어졌어요"})
        status, _, body = upload(self.hub, "t-gone", [file_part("gone.txt", b"x")])
        att = json.loads(body)["attachments"][0]
        os.remove(os.path.join(self.hub.data.name, "blobs", att["stored_name"]))
        status, _, body = call(self.hub, "GET", f"/api/attachments/{att['id']}")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body), {"error": "파일이 사라졌어요"})


def blob_files(hub):
    """The stored bodies of the hub's blob store (its incoming and notes folders left out)."""
    folder = os.path.join(hub.data_dir, "blobs")
    return sorted(n for n in os.listdir(folder) if n not in (".incoming", ".unsettled"))


def attachment_of(hub, stored_name):
    """The status of the download of the attachment whose body is stored under the name (its id leads it)."""
    return call(hub, "GET", f"/api/attachments/{stored_name[:36]}")[0]


# The hub's file size limit stands for a disk that fills up: writes past it fail as they would with ENOSPC.
FULL_AT = 4 << 20


def small_disk():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FULL_AT, resource.RLIM_INFINITY))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


class FullDisk(unittest.TestCase):
    def test_refused_uploads_leave_no_body_without_a_record(self):
        hub = Hub({"TAVREL_ENGINE": "echo"}, preexec_fn=small_disk)
        self.addCleanup(hub.close)
        status, _, body = call(hub, "POST", "/api/threads", {"text": "꽉 찬 디스크"})
        self.assertEqual(status, 200, body)
        thread_id = json.loads(body)["thread"]["id"]
        for size in [FULL_AT + 4096, 3 * FULL_AT, 20 << 20]:
            status, _, body = upload(hub, thread_id, [file_part("big.bin", os.urandom(4096) * (size // 4096))])
            self.assertEqual(status, 500, body)
        status, _, body = upload(hub, thread_id, [file_part("small.txt", b"fits")])
        self.assertEqual(status, 200, body)
        [stored] = blob_files(hub)
        self.assertEqual(attachment_of(hub, stored), 200)
        self.assertEqual(os.listdir(os.path.join(hub.data_dir, "blobs", ".incoming")), [])

    def test_a_failed_record_removes_the_stored_body(self):
        hub = Hub({"TAVREL_ENGINE": "echo"})
        self.addCleanup(hub.close)
        status, _, body = call(hub, "POST", "/api/threads", {"text": "기록 실패"})
        thread_id = json.loads(body)["thread"]["id"]
        with refused_records(hub):
            status, _, body = upload(hub, thread_id, [file_part("a.txt", b"a body"), file_part("b.txt", b"b")])
            self.assertEqual(status, 500, body)
        self.assertEqual(blob_files(hub), [])
        status, _, body = upload(hub, thread_id, [file_part("a.txt", b"a body")])
        self.assertEqual(status, 200, body)
        self.assertEqual(len(blob_files(hub)), 1)


class Surface(SharedHubCase):
    hub_settings = {"TAVREL_ENGINE": "echo"}

    def test_question_answered_by_a_client(self):
        status, _, body = call(self.hub, "POST", "/api/threads", {"text": "표면 시험"})
        self.assertEqual(status, 200, body)
        thread_id = json.loads(body)["thread"]["id"]

        # A client follows the event stream and answers the question it sees there.
        answered = threading.Event()

        def client():
            url = urllib.parse.urlparse(self.hub.base)
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
            conn.request("GET", "/api/events")
            stream = conn.getresponse()
            attached.set()
            fields = {}
            try:
                while True:
                    line = stream.readline()
                    if not line:
                        return
                    line = line.decode("utf-8").rstrip("\n")
                    if line:
                        if not line.startswith(":"):
                            name, _, value = line.partition(": ")
                            fields[name] = value
                        continue
                    if fields.get("event") == "surface_query":
                        seen.append(json.loads(fields["data"]))
                        request_id = seen[-1]["request_id"]
                        replies.append(call(self.hub, "POST", f"/api/surface/replies/{request_id}", {"tabs": [1, 2]}))
                        replies.append(call(self.hub, "POST", f"/api/surface/replies/{request_id}", {"x": 1}))
                        return
                    fields = {}
            finally:
                conn.close()

        seen, replies, attached = [], [], threading.Event()
        t = threading.Thread(target=client, daemon=True)
        t.start()
        self.assertTrue(attached.wait(10))
        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/surface/query",
                               {"kind": "browser_act", "act": {"op": "tab_new", "url": "example.com"}})
        t.join(10)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"tabs": [1, 2]})
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["thread_id"], thread_id)
        self.assertEqual(seen[0]["query"], {"kind": "browser_act",
                                            "act": {"op": "tab_new", "url": "https://example.com"}})
        self.assertEqual([(r[0], json.loads(r[2])) for r in replies],
                         [(200, {"ok": True}), (404, {"error": "기다리는 물음이 없어요"})])

    def test_refusals(self):
        status, _, body = call(self.hub, "POST", "/api/threads/none/surface", {"kind": "browser", "action": "back"})
        self.assertEqual((status, json.loads(body)), (404, {"error": "갈래가 없어졌어요. 목록을 새로 고쳐 주세요"}))
        status, _, body = call(self.hub, "POST", "/api/threads/none/surface",
                               {"kind": "browser", "action": "open", "url": "file:/etc/passwd"})
        self.assertEqual((status, json.loads(body)), (400, {"error": "http·https 주소만 엽니다: file:/etc/passwd"}))
        status, _, body = call(self.hub, "POST", "/api/surface/replies/unknown", {"a": 1})
        self.assertEqual((status, json.loads(body)), (404, {"error": "기다리는 물음이 없어요"}))


if __name__ == "__main__":
    unittest.main()
