"""Starts the real tavrel binary on a free loopback port with a temporary data folder."""
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

BINARY = os.environ.get("TAVREL_BINARY", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Hub:
    def __init__(self, env=None):
        self.port = free_port()
        self.data = tempfile.TemporaryDirectory()
        full = {k: v for k, v in os.environ.items() if not k.startswith(("TAVREL_", "CORVESSA_"))}
        full.update({
            "TAVREL_BIND": f"127.0.0.1:{self.port}",
            "TAVREL_DATA_DIR": self.data.name,
            "TAVREL_ENGINE": "demo",
            "NO_COLOR": "1",
            "HOME": self.data.name,
        })
        full.update(env or {})
        self.log_path = os.path.join(self.data.name, "hub.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BINARY], env=full, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"hub exited with {self.proc.returncode}: {self.output()}")
            try:
                with urllib.request.urlopen(self.base + "/api/health", timeout=1) as resp:
                    if resp.status == 200:
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("hub did not start listening: " + self.output())

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as fh:
            return fh.read().decode("utf-8", "replace")

    def get(self, path, headers=None):
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, dict(resp.headers), resp.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.log.close()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.data.cleanup()
