"""Starts the real tavrel binary on a free loopback port with a temporary data folder."""
import faulthandler
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BINARY = os.environ.get("TAVREL_BINARY", "")
# A suite that runs past E2E_WATCHDOG_S seconds prints where each of its threads stands and ends: the test runner's
# own timeout would end it without a word.
if os.environ.get("E2E_WATCHDOG_S"):
    faulthandler.dump_traceback_later(float(os.environ["E2E_WATCHDOG_S"]), exit=True)

FAKES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))


def wait_for(predicate, timeout=30, what="condition"):
    """Polls until the predicate gives something true, and gives that; fails the test after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def json_lines(path):
    """The records of a JSON-lines file that a program may still be writing: each finished line as JSON, none when
    the file is not there. A last line without its newline is one being written (a reader can see part of a write)
    and is left for the next look."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as fh:
        text = fh.read()
    done = text[: text.rfind(b"\n") + 1].decode("utf-8")
    return [json.loads(line) for line in done.splitlines() if line.strip()]


def status_kib(pid, field):
    """A kB figure of /proc/<pid>/status: "VmRSS", "VmHWM" (the peak) ..."""
    with open(f"/proc/{pid}/status", encoding="ascii") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def descriptors(pid):
    """How many descriptors the process has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_stacks(pid):
    """Where each thread of a running process stands: its stacks through gdb when it is there, else each thread's
    name and the kernel wait it sleeps in."""
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                              capture_output=True, timeout=120)
        if done.returncode == 0 and b"Thread" in done.stdout:
            return done.stdout
    except (OSError, subprocess.TimeoutExpired):
        pass
    lines = []
    try:
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            def read(name):
                try:
                    with open(f"/proc/{pid}/task/{tid}/{name}", encoding="ascii", errors="replace") as fh:
                        return fh.read().strip()
                except OSError:
                    return "?"
            lines.append(f"{tid} {read('comm')} wchan={read('wchan')} syscall={read('syscall').split(' ')[0]}")
    except OSError as e:
        lines.append(f"no threads to show: {e}")
    return ("\n".join(lines) + "\n").encode()


def running_pid(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as fh:
            state = fh.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


def fake_claude_env(**extra):
    """Settings for a hub whose engine is the test stand-in for the `claude` program (one-shot side models off)."""
    env = {"TAVREL_ENGINE": "claude-cli", "TAVREL_CLAUDE_BIN": os.path.join(FAKES, "claude"),
           "TAVREL_TITLE_MODEL": "off"}
    env.update(extra)
    return env


def log_lines(output, message):
    """The lines of a hub's log that carry the message."""
    return [line for line in output.splitlines() if f": {message}" in line]


def listens_on(pid, port):
    """True when the process holds a listening TCP socket on the port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as fh:
                rows = fh.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except (FileNotFoundError, PermissionError):
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def free_port(host="127.0.0.1"):
    """A port no socket holds at any local address of the family of host (an IPv6 host in brackets), as a hub binding
    host needs it. A wildcard bind collides with a socket of the port at any address, and sockets bound to other
    loopback addresses (127.0.0.2 and up, which hostile tests and other programs open by the thousand) take ports from
    the same pool: a port asked for on 127.0.0.1 alone is often taken at the wildcard. The probe binds the family's
    wildcard without SO_REUSEADDR, so the port it is given is free everywhere, for a hub on the wildcard or on one
    address; another process can still take it before the hub binds it (the callers try again)."""
    family, wildcard = (socket.AF_INET6, "::") if host.startswith("[") else (socket.AF_INET, "0.0.0.0")
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((wildcard, 0))
        return s.getsockname()[1]


def hub_env(data_dir, port, env=None, host="127.0.0.1"):
    """The environment of a hub on a port (of loopback unless host says otherwise) with its own data folder and the
    demo engine. A value of None in env removes that variable."""
    full = {k: v for k, v in os.environ.items() if not k.startswith(("TAVREL_", "CORVESSA_"))}
    full.update({
        "TAVREL_BIND": f"{host}:{port}",
        "TAVREL_DATA_DIR": data_dir,
        "TAVREL_ENGINE": "demo",
        "TAVREL_TUNNEL": "off",
        "NO_COLOR": "1",
        "HOME": data_dir,
    })
    full.update(env or {})
    return {k: v for k, v in full.items() if v is not None}


def lost_port(output, port):
    """True when a start ended because another process took the free port it was handed before it bound it (at
    whatever address the hub binds)."""
    return f":{port}: Address already in use" in output


def run_on_free_port(command, data, env=None, timeout=30):
    """Runs a hub that is expected to end by itself, with the data folder, on a free port; returns the finished
    process with its output. The hub binds its port before anything else, so a port another process took first
    would end it with that error instead: the run is then tried again on another port (a TAVREL_BIND in env is
    kept as given)."""
    for attempt in range(5):
        port = free_port()
        done = subprocess.run(command, env=hub_env(data, port, env), capture_output=True, timeout=timeout)
        if attempt == 4 or not lost_port(done.stderr.decode("utf-8", "replace"), port):
            return done


def run_to_exit(env=None, timeout=30, binary=None):
    """Runs a hub (BINARY unless another path is given) that is expected to end by itself; returns the finished
    process with its output."""
    with tempfile.TemporaryDirectory() as data:
        return run_on_free_port([binary or BINARY], data, env, timeout)


class Hub:
    def __init__(self, env=None, data_dir=None, host="127.0.0.1", preexec_fn=None):
        """Starts a hub and waits for its health answer. With data_dir the folder is the caller's (kept); host is
        the address it binds (its answers are always read through loopback); preexec_fn runs in the child before
        the binary starts (limits of the process)."""
        self.data = None if data_dir else tempfile.TemporaryDirectory()
        self.data_dir = data_dir or self.data.name
        # A free port can be taken by another process (often a client connection's own port) before the hub binds
        # it: the start is then tried again on another port.
        for attempt in range(5):
            self.port = free_port(host)
            full = hub_env(self.data_dir, self.port, env, host)
            self.log_path = os.path.join(self.data_dir, f"hub-{self.port}.log")
            self.log = open(self.log_path, "wb")
            self.proc = subprocess.Popen([BINARY], env=full, stdout=self.log, stderr=subprocess.STDOUT,
                                         preexec_fn=preexec_fn)
            self.base = f"http://127.0.0.1:{self.port}"
            try:
                self._wait_ready()
                return
            except RuntimeError:
                if attempt == 4 or not lost_port(self.output(), self.port):
                    raise
                self.log.close()

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"hub exited with {self.proc.returncode}: {self.output()}")
            # The answer must come from this process: when two tests are handed the same free port, the one
            # that loses the bind can reach the other's hub before it has exited with the error.
            try:
                with urllib.request.urlopen(self.base + "/api/health", timeout=1) as resp:
                    if resp.status == 200 and listens_on(self.proc.pid, self.port):
                        return
            except OSError:
                pass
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
                # A stop that hangs says where each of the hub's threads stands, before the kill ends it without a
                # word: whole on the test's standard error (a failure's message shows only the log's tail), and at
                # the end of the hub's log.
                stacks = b"\n=== the hub did not stop: its threads ===\n" + thread_stacks(self.proc.pid)
                sys.stderr.write(stacks.decode("utf-8", "replace"))
                sys.stderr.flush()
                if not self.log.closed:
                    self.log.write(stacks)
                    self.log.flush()
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.log.close()
        return self.proc.returncode

    def close(self):
        self.stop()
        if self.data:
            self.data.cleanup()


class RoomForSockets(unittest.TestCase):
    """A test case whose tests hold many sockets of their own at once: this process's open-file limit is raised to
    its hard limit for the class, and put back after it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.saved_limit = (soft, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.saved_limit)
        super().tearDownClass()


class SharedHubCase(unittest.TestCase):
    """A test case whose tests share one hub, started once for the class with `hub_settings` (and `hub_host`)."""

    hub_settings = {}
    hub_host = "127.0.0.1"

    @classmethod
    def setUpClass(cls):
        cls.hub = Hub(cls.hub_settings, host=cls.hub_host)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
