"""Relayed uploads against an S3-compatible server that nobody here wrote: the npm package s3rver, pinned in
tests/e2e/s3rver/package.json and installed into the build folder by scripts/s3rver.sh (make test does it). The
server and the hub are set up as the README's S3 paragraph says, word for word but for the port and the folders.
Without the installed server the suite fails and says how to install it (TAVREL_TEST_S3RVER=skip skips it).

What s3rver cannot be made to do (check signatures, fail a DELETE, send an object without its length) stays with
the fake bucket of test_s3_relay.py."""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

from client import call
from hub import FAKES, Hub, free_port

sys.path.insert(0, FAKES)
import s3_server  # noqa: E402  (its presign helper signs the test's own look at the bucket)

S3RVER = os.environ.get("TAVREL_S3RVER", "")
README = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md"))
PINNED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "s3rver", "package.json")
LIMIT = 209_715_200
MIB = 1 << 20
TOO_LARGE = "파일이 너무 커요(200.0MB). 200MB 까지 올릴 수 있어요."


def readme_recipe():
    """The three commands of the README's S3 paragraph: the s3rver command line (its version and arguments), the
    line that writes the credentials file, and the hub's settings."""
    with open(README, encoding="utf-8") as fh:
        lines = [line.strip() for line in fh if line.startswith("    ")]
    # `--yes`: npx would otherwise ask before installing, and a backgrounded npx cannot answer and stops.
    server = next(line for line in lines if line.startswith("npx --yes s3rver@"))
    credentials = next(line for line in lines if line.startswith("printf '[personal]"))
    settings_line = next(line for line in lines if line.startswith("TAVREL_S3_BUCKET="))
    words = shlex.split(server.rstrip("&"))
    version = words[2].split("@", 1)[1]
    settings = dict(re.findall(r"(\w+)=(\S+)", settings_line.removesuffix("make run")))
    return version, words[3:], credentials, settings


class AgainstS3rver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not S3RVER or not os.access(S3RVER, os.X_OK):
            if os.environ.get("TAVREL_TEST_S3RVER") == "skip":
                raise unittest.SkipTest("s3rver is not installed")
            raise AssertionError(f"s3rver is not installed at {S3RVER or '(TAVREL_S3RVER unset)'}: run "
                                 "`bash scripts/s3rver.sh build-debug` (make test runs it), or set "
                                 "TAVREL_TEST_S3RVER=skip")
        version, args, credentials, settings = readme_recipe()
        with open(PINNED) as fh:
            assert json.load(fh)["dependencies"]["s3rver"] == version, "the README names another s3rver"
        cls.tmp = tempfile.TemporaryDirectory()
        folder = os.path.join(cls.tmp.name, "s3")
        try:
            cls.start_server(folder, args)
            cls.start_hub(args, credentials, settings)
        except BaseException:
            if getattr(cls, "hub", None):
                cls.hub.close()
            cls.server.kill()
            cls.server.wait()
            cls.log.close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def start_server(cls, folder, recipe):
        """Starts s3rver on a free port and waits until it serves; a port another process took meanwhile (its
        listen fails with EADDRINUSE) is replaced by another."""
        for attempt in range(5):
            cls.port = free_port()
            args = [folder if a == "/tmp/s3" else str(cls.port) if a == "9000" else a for a in recipe]
            # Its log goes to a file: it writes a line per request, which would fill a pipe nobody reads.
            cls.log = open(os.path.join(cls.tmp.name, f"s3rver-{attempt}.log"), "w+")
            cls.server = subprocess.Popen([S3RVER] + args, stdout=cls.log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 30
            while "listening on" not in cls.said():  # "S3rver listening on 127.0.0.1:<port>" once it serves
                if cls.server.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            else:
                return
            if cls.server.poll() is None or "EADDRINUSE" not in cls.said() or attempt == 4:
                raise AssertionError(f"s3rver did not start: {cls.said()}")
            cls.log.close()

    @classmethod
    def start_hub(cls, args, credentials, settings):
        """Writes the credentials file as the README does and starts the hub."""
        cls.credentials = os.path.join(cls.tmp.name, "s3-credentials")
        subprocess.run(["bash", "-c", credentials.replace("/tmp/s3-credentials", shlex.quote(cls.credentials))],
                       check=True)
        cls.bucket = settings["TAVREL_S3_BUCKET"]
        cls.endpoint = settings["TAVREL_S3_ENDPOINT"].replace(":9000", f":{cls.port}")
        settings.update(TAVREL_S3_ENDPOINT=cls.endpoint, AWS_SHARED_CREDENTIALS_FILE=cls.credentials)
        cls.hub = Hub(settings)
        status, _, body = call(cls.hub, "POST", "/api/threads", {"text": "큰 파일 받을 갈래"})
        assert status == 200, body
        cls.thread = json.loads(body)["thread"]["id"]

    @classmethod
    def said(cls):
        with open(cls.log.name) as fh:
            return fh.read()

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.server.kill()
        cls.server.wait()
        cls.log.close()
        cls.tmp.cleanup()

    def put(self, size, content=None):
        """A ticket, then the client's own `curl -T` of a file of that size to its URL. Gives the key."""
        status, _, body = call(self.hub, "POST", "/api/uploads/ticket")
        self.assertEqual(status, 200, body)
        ticket = json.loads(body)
        self.assertTrue(ticket["put_url"].startswith(f"{self.endpoint}/{self.bucket}/tavrel-inbox/"), ticket)
        src = os.path.join(self.tmp.name, "upload.bin")
        with open(src, "wb") as fh:
            if content is None:
                fh.truncate(size)
            else:
                fh.write(content)
        done = subprocess.run(["curl", "-sS", "-f", "-T", src, ticket["put_url"]], capture_output=True, text=True)
        os.remove(src)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.in_bucket(ticket["key"]))
        return ticket["key"]

    def claim(self, key, name="big.bin"):
        status, _, raw = call(self.hub, "POST", f"/api/threads/{self.thread}/uploads/s3", {"key": key, "name": name},
                              timeout=300)
        return status, json.loads(raw)

    def in_bucket(self, key):
        url = s3_server.presign("HEAD", self.endpoint, f"{self.bucket}/{key}", "S3RVER", "S3RVER", "ap-northeast-2")
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-I", url],
                              capture_output=True, text=True).stdout
        self.assertIn(code, ("200", "404"))
        return code == "200"

    def wait_gone(self, key):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.in_bucket(key):
            time.sleep(0.05)
        return not self.in_bucket(key)

    def leftovers(self):
        folder = os.path.join(self.hub.data_dir, "blobs")
        return sorted(os.listdir(os.path.join(folder, ".incoming")))

    def test_a_claimed_upload_comes_back_byte_for_byte_and_leaves_the_bucket(self):
        for size in [30 * MIB, 150 * MIB]:
            with self.subTest(size=size):
                content = os.urandom(size)
                key = self.put(size, content)
                status, answer = self.claim(key, name="영상.mov")
                self.assertEqual(status, 200, answer)
                [record] = answer["attachments"]
                self.assertEqual((record["file_name"], record["size_bytes"]), ("영상.mov", size))
                status, _, got = call(self.hub, "GET", f"/api/attachments/{record['id']}", timeout=120)
                self.assertEqual(status, 200)
                self.assertTrue(got == content, "the download differs from the upload")
                del got, content
                self.assertTrue(self.wait_gone(key), "the claimed object stays in the bucket")
                # Once the object has left the bucket, a repeated claim still answers the attachment it became.
                status, again = self.claim(key)
                self.assertEqual((status, again), (200, answer))
        self.assertEqual(self.leftovers(), [])

    def test_an_announced_object_over_the_limit_is_refused_with_its_size_and_removed(self):
        key = self.put(LIMIT + 1)
        status, answer = self.claim(key)
        self.assertEqual((status, answer["error"]), (413, TOO_LARGE))
        self.assertTrue(self.wait_gone(key), "the refused object stays in the bucket")
        self.assertEqual(self.leftovers(), [])
        # The size shown is the object's own, not where the download stopped.
        key = self.put(201 * MIB)
        status, answer = self.claim(key)
        self.assertEqual((status, answer["error"]), (413, "파일이 너무 커요(201.0MB). 200MB 까지 올릴 수 있어요."))
        self.assertTrue(self.wait_gone(key))


if __name__ == "__main__":
    unittest.main()
