"""Relayed uploads against the real binary: a ticket, the client's PUT straight to the bucket, the claim, and the
attachment in a message. The bucket is tests/fakes/s3_server.py, which checks every presigned signature; the hub's
curl runs go through a wrapper that records their arguments."""
import json
import os
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from client import call
from faults import refused_records
from hub import FAKES, Hub, wait_for

LIMIT = 209_715_200
TOO_LARGE = "파일이 너무 커요(200.0MB). 200MB 까지 올릴 수 있어요."
TAKEN_AND_GONE = "이 파일은 이미 받아 갔고 그 첨부는 지워졌어요. 다시 올려 주세요"
BUCKET = "tavrel-up"


class Bucket:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "objects")
        self.objects = os.path.join(self.root, BUCKET)  # the fake keeps a bucket's objects in a folder of its name
        os.makedirs(self.objects)
        self.proc = subprocess.Popen(
            ["python3", os.path.join(FAKES, "s3_server.py"), self.root, "AKIDTEST", "secret/key+1", "ap-northeast-2"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"
        self.credentials = os.path.join(self.dir.name, "credentials")
        with open(self.credentials, "w") as fh:
            fh.write("[personal]\naws_access_key_id = AKIDTEST\naws_secret_access_key = secret/key+1\n")
        # curl first on PATH: logs its arguments, then runs the real one.
        self.bin = os.path.join(self.dir.name, "bin")
        os.makedirs(self.bin)
        self.argv_log = os.path.join(self.dir.name, "curl-argv.log")
        wrapper = os.path.join(self.bin, "curl")
        with open(wrapper, "w") as fh:
            fh.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.argv_log}"\nexec /usr/bin/curl "$@"\n')
        os.chmod(wrapper, 0o755)
        self.tmp = os.path.join(self.dir.name, "tmp")
        os.makedirs(self.tmp)

    def hub_settings(self, **extra):
        env = {"TAVREL_S3_BUCKET": BUCKET, "TAVREL_S3_ENDPOINT": self.base,
               "AWS_SHARED_CREDENTIALS_FILE": self.credentials, "TAVREL_ENGINE": "echo",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", ""), "TMPDIR": self.tmp}
        env.update(extra)
        return env

    def mode(self, which):
        subprocess.run(["/usr/bin/curl", "-s", "-X", "POST", f"{self.base}/__mode/{which}"], check=True,
                       capture_output=True)

    def put_sparse(self, key, size):
        path = os.path.join(self.objects, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.truncate(size)
        return path

    def has(self, key):
        return os.path.exists(os.path.join(self.objects, key))

    def curl_runs(self):
        if not os.path.exists(self.argv_log):
            return []
        with open(self.argv_log) as fh:
            return fh.read().splitlines()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.dir.cleanup()


def incoming_dir(hub):
    return os.path.join(hub.data_dir, "blobs", ".incoming")


def incoming_files(hub):
    """What waits in the blob store's incoming folder: downloads not yet stored."""
    return os.listdir(incoming_dir(hub))


def blob_files(hub):
    """The stored bodies of the hub's blob store (its incoming and notes folders left out)."""
    return sorted(n for n in os.listdir(os.path.join(hub.data_dir, "blobs")) if n not in (".incoming", ".unsettled"))


# How long a connected claim's request takes at most to reach the hub's handler on loopback.
REQUEST_READ_S = 0.3


def connections_to(port):
    """Open TCP connections of this machine to the loopback port (clients' ends, from /proc/net/tcp)."""
    count = 0
    with open("/proc/net/tcp") as fh:
        next(fh)
        for line in fh:
            fields = line.split()
            if fields[2].endswith(f":{port:04X}") and fields[3] == "01":
                count += 1
    return count


def new_thread(hub):
    status, _, body = call(hub, "POST", "/api/threads", {"text": "파일 받을 갈래"})
    assert status == 200, body
    return json.loads(body)["thread"]["id"]


class RelayedUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bucket = Bucket()
        cls.hub = Hub(cls.bucket.hub_settings())

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.bucket.close()

    def ticket(self):
        status, _, body = call(self.hub, "POST", "/api/uploads/ticket")
        self.assertEqual(status, 200, body)
        doc = json.loads(body)
        self.assertEqual(sorted(doc), ["key", "max_bytes", "put_url"])
        self.assertEqual(doc["max_bytes"], LIMIT)
        return doc

    def claim(self, thread_id, key, name="big.bin", **extra):
        body = {"key": key, "name": name}
        body.update(extra)
        status, _, raw = call(self.hub, "POST", f"/api/threads/{thread_id}/uploads/s3", body, timeout=120)
        return status, json.loads(raw) if raw else None

    def wait_gone(self, key):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.bucket.has(key):
            time.sleep(0.05)
        return not self.bucket.has(key)

    def wait_removal_ended(self, key):
        """Waits until the object has left the bucket and the hub has seen its removal end. The bucket answers
        before the removal's curl has ended; until the hub has seen that, a claim of the key gets the stored claim's
        answer again. The removal's curl config file goes only after the hub has taken its end."""
        self.assertTrue(self.wait_gone(key))
        self.wait_curl_files_gone("the removal's end")

    def wait_curl_files_gone(self, what):
        """Waits until every curl config file the hub wrote for the bucket has gone."""
        wait_for(lambda: not [n for n in os.listdir(self.bucket.tmp) if n.startswith("tavrel-curl-")], what=what)

    def test_ticket_put_claim_send_and_download(self):
        thread_id = new_thread(self.hub)
        doc = self.ticket()
        self.assertTrue(doc["key"].startswith("tavrel-inbox/"))
        content = os.urandom(300_000)
        src = os.path.join(self.bucket.tmp, "upload.bin")
        with open(src, "wb") as fh:
            fh.write(content)
        put = subprocess.run(["/usr/bin/curl", "-s", "-f", "-T", src, doc["put_url"]], capture_output=True)
        self.assertEqual(put.returncode, 0, put.stderr)
        self.assertTrue(self.bucket.has(doc["key"]))

        status, answer = self.claim(thread_id, doc["key"], name="보고서.pdf", content_type="application/pdf")
        self.assertEqual(status, 200, answer)
        claimed = answer
        [record] = answer["attachments"]
        self.assertEqual((record["file_name"], record["size_bytes"], record["content_type"]),
                         ("보고서.pdf", len(content), "application/pdf"))
        self.assertTrue(self.wait_gone(doc["key"]), "the claimed object stays in the bucket")

        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/messages",
                               {"text": "이 파일 봐 줘", "attachments": [record["id"]]})
        self.assertEqual(status, 200, body)
        status, _, got = call(self.hub, "GET", f"/api/attachments/{record['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(got, content)

        # The object has left the bucket: a repeated claim answers the attachment it became, without a download.
        status, answer = self.claim(thread_id, doc["key"])
        self.assertEqual((status, answer), (200, claimed))

        # Presigned URLs are credentials: they travel in owner-only config files, never as arguments.
        runs = self.bucket.curl_runs()
        self.assertGreaterEqual(len(runs), 2)  # the download and the removal, at least
        for line in runs:
            self.assertNotIn("X-Amz-", line)
            self.assertIn("-K", line.split())
        # Each goes once its curl has ended (the removal's may still be ending: the bucket answered it already).
        self.wait_curl_files_gone("the curl config files removed")

    def test_exactly_the_limit_is_taken_and_one_byte_more_is_refused(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, LIMIT)
        status, answer = self.claim(thread_id, key)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["attachments"][0]["size_bytes"], LIMIT)

        # Without an announced length curl cannot refuse it; the hub still does, and removes the object.
        self.bucket.mode("chunked")
        try:
            key = self.ticket()["key"]
            self.bucket.put_sparse(key, LIMIT + 1)
            status, answer = self.claim(thread_id, key)
            self.assertEqual(status, 413, answer)
            self.assertEqual(answer["error"], TOO_LARGE)
            self.assertTrue(self.wait_gone(key))
            self.assertEqual(incoming_files(self.hub), [])
        finally:
            self.bucket.mode("length")

    def test_a_failed_store_leaves_the_object_for_another_claim(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, 1000)
        # The attachment bodies cannot be written while a file stands where their folder was.
        blobs = os.path.join(self.hub.data_dir, "blobs")
        os.rename(blobs, blobs + ".away")
        try:
            with open(blobs, "w") as fh:
                fh.write("not a folder")
            status, answer = self.claim(thread_id, key)
            self.assertEqual(status, 500, answer)
            time.sleep(0.3)
            self.assertTrue(self.bucket.has(key))
        finally:
            os.remove(blobs)
            os.rename(blobs + ".away", blobs)
        status, answer = self.claim(thread_id, key)
        self.assertEqual(status, 200, answer)
        self.assertTrue(self.wait_gone(key))
        self.assertEqual(incoming_files(self.hub), [])

    def test_a_failed_record_removes_the_adopted_file_and_leaves_the_object(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, 3 << 20)
        before = blob_files(self.hub)
        with refused_records(self.hub):
            for _ in range(2):  # every retry too
                status, answer = self.claim(thread_id, key)
                self.assertEqual(status, 500, answer)
                self.assertEqual(blob_files(self.hub), before)
        self.assertTrue(self.bucket.has(key))
        self.assertEqual(incoming_files(self.hub), [])
        status, answer = self.claim(thread_id, key)
        self.assertEqual(status, 200, answer)
        self.assertTrue(self.wait_gone(key))

    def test_two_claims_of_one_key_at_once_store_one_attachment(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, 8 << 20)
        before = blob_files(self.hub)
        answers = []

        def claim_it():
            answers.append(self.claim(thread_id, key))

        # The first download stalls after its first MiB, so the second claim comes while the first is under way.
        self.bucket.mode("stall")
        try:
            first = threading.Thread(target=claim_it)
            first.start()
            self.assertTrue(wait_for(lambda: any(os.path.getsize(os.path.join(incoming_dir(self.hub), n)) > 0
                                                 for n in incoming_files(self.hub))), "the download never began")
            second = threading.Thread(target=claim_it)
            second.start()
            self.assertTrue(wait_for(lambda: connections_to(self.hub.port) >= 2), "the second claim never connected")
            time.sleep(REQUEST_READ_S)
        finally:
            self.bucket.mode("length")
        first.join(60)
        second.join(60)
        self.assertEqual([status for status, _ in answers], [200, 200], answers)
        self.assertEqual(answers[0][1], answers[1][1])
        [record] = answers[0][1]["attachments"]
        added = sorted(set(blob_files(self.hub)) - set(before))
        self.assertEqual(added, [record["stored_name"]])
        self.assertTrue(self.wait_gone(key))

    def test_a_claim_whose_removal_failed_gives_its_answer_to_the_next_claim(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, 2 << 20)
        before = blob_files(self.hub)
        failed = "S3 에서 지우지 못했다"
        failures = self.hub.output().count(failed)
        self.bucket.mode("delete-fails")
        try:
            status, first = self.claim(thread_id, key)
            self.assertEqual(status, 200, first)
            wait_for(lambda: self.hub.output().count(failed) > failures, what="the failed removal's WARN")
            self.assertTrue(self.bucket.has(key))
        finally:
            self.bucket.mode("delete-works")
        # The object is still there: the next claim answers what the first got, stores nothing and removes it.
        status, second = self.claim(thread_id, key)
        self.assertEqual(status, 200, second)
        self.assertEqual(second, first)
        [record] = first["attachments"]
        self.assertEqual(sorted(set(blob_files(self.hub)) - set(before)), [record["stored_name"]])
        self.assertTrue(self.wait_gone(key))
        # Once the object is gone, a claim still answers the attachment it became and stores nothing.
        status, third = self.claim(thread_id, key)
        self.assertEqual((status, third), (200, first))
        self.assertEqual(sorted(set(blob_files(self.hub)) - set(before)), [record["stored_name"]])

    def test_a_claim_of_a_taken_key_whose_attachment_is_gone_says_it_was_taken(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]
        self.bucket.put_sparse(key, 1 << 20)
        status, first = self.claim(thread_id, key)
        self.assertEqual(status, 200, first)
        self.wait_removal_ended(key)
        # Attachments outlive their threads; here the record is taken out of the store behind the hub's back.
        [record] = first["attachments"]
        conn = sqlite3.connect(os.path.join(self.hub.data_dir, "chat.db"), timeout=10)
        try:
            conn.execute("DELETE FROM attachments WHERE id = ?", (record["id"],))
            conn.commit()
        finally:
            conn.close()
        runs = len(self.bucket.curl_runs())
        for when in ["first", "again"]:
            with self.subTest(when=when):
                self.assertEqual(self.claim(thread_id, key), (409, {"error": TAKEN_AND_GONE}))
        self.assertEqual(len(self.bucket.curl_runs()), runs, "a taken key's object was looked for again")
        # A key nobody uploaded to is still a failed download: this hub took nothing under it.
        status, missing = self.claim(thread_id, "tavrel-inbox/00000000-0000-4000-8000-000000000000")
        self.assertEqual(status, 502, missing)
        self.assertTrue(missing["error"].startswith("S3 에서 받지 못했습니다: "), missing)

    def test_a_failed_download_leaves_no_file_behind(self):
        thread_id = new_thread(self.hub)
        key = self.ticket()["key"]  # never put: the bucket answers 404
        status, answer = self.claim(thread_id, key)
        self.assertEqual(status, 502, answer)
        self.assertIn("404", answer["error"])
        self.assertEqual(incoming_files(self.hub), [])

    def test_refusals_before_any_download(self):
        before = len(self.bucket.curl_runs())
        thread_id = new_thread(self.hub)
        for key in ["tavrel-inbox/0F8FAD5B-D9CB-469F-A165-70867728950E", "other/0f8fad5b-d9cb-469f-a165-70867728950e",
                    "tavrel-inbox/0f8fad5b-d9cb-469f-a165-70867728950e/x"]:
            status, answer = self.claim(thread_id, key)
            self.assertEqual((status, answer["error"]), (400, "올린 파일을 찾지 못했어요. 다시 올려 주세요"), key)
        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/uploads/s3", b'{"key": 1}',
                               {"Content-Type": "application/json"})
        self.assertEqual(status, 422, body)
        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/uploads/s3", b'{"key":',
                               {"Content-Type": "application/json"})
        self.assertEqual(status, 400, body)
        status, _, body = call(self.hub, "POST", f"/api/threads/{thread_id}/uploads/s3", b'{}',
                               {"Content-Type": "text/plain"})
        self.assertEqual(status, 415, body)
        self.assertEqual(len(self.bucket.curl_runs()), before)

    def test_missing_credentials_name_the_file(self):
        os.rename(self.bucket.credentials, self.bucket.credentials + ".away")
        try:
            status, _, body = call(self.hub, "POST", "/api/uploads/ticket")
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["error"], self.bucket.credentials + " 을 읽지 못했습니다")
        finally:
            os.rename(self.bucket.credentials + ".away", self.bucket.credentials)
        self.ticket()


class StoppingMidDownload(unittest.TestCase):
    def test_the_stop_removes_the_half_downloaded_file_and_leaves_the_object(self):
        bucket = Bucket()
        hub = Hub(bucket.hub_settings())
        try:
            thread_id = new_thread(hub)
            status, _, body = call(hub, "POST", "/api/uploads/ticket")
            key = json.loads(body)["key"]
            bucket.put_sparse(key, 8 << 20)
            bucket.mode("stall")
            def claim_it():
                try:
                    call(hub, "POST", f"/api/threads/{thread_id}/uploads/s3", {"key": key, "name": "big.bin"},
                         timeout=60)
                except OSError:
                    pass  # the hub went away mid-request

            claim = threading.Thread(target=claim_it, daemon=True)
            claim.start()
            folder = os.path.join(hub.data_dir, "blobs", ".incoming")
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and not any(
                    os.path.getsize(os.path.join(folder, n)) > 0 for n in os.listdir(folder)):
                time.sleep(0.05)
            self.assertTrue(os.listdir(folder), "the download never began")
            self.assertEqual(hub.stop(), 0, hub.output())
            self.assertEqual(os.listdir(folder), [])
            self.assertTrue(bucket.has(key))
        finally:
            bucket.mode("length")
            hub.close()
            bucket.close()


class WithoutABucket(unittest.TestCase):
    def test_both_routes_answer_503_after_the_token_check(self):
        hub = Hub({"TAVREL_TOKEN": "tok-123"})
        try:
            auth = {"Authorization": "Bearer tok-123"}
            claim = {"key": "tavrel-inbox/0f8fad5b-d9cb-469f-a165-70867728950e", "name": "a"}
            for path, body in [("/api/uploads/ticket", None), ("/api/threads/x/uploads/s3", claim)]:
                status, _, _ = call(hub, "POST", path, body)
                self.assertEqual(status, 401, path)
                status, _, raw = call(hub, "POST", path, body, auth)
                self.assertEqual((status, json.loads(raw)["error"]), (503, "이 허브는 큰 파일 올리기를 꺼 두었어요"), path)
        finally:
            hub.close()


if __name__ == "__main__":
    unittest.main()
