"""The hub against hostile input and a shared machine: request framing and Host, foreign browser pages, a second
hub on the same data folder, children that outlive a crash, half-written sends, body memory, long upload names and
the stop with open event streams, through the real binary."""
import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from client import EventStream, call, send, wait_settled
from hub import BINARY, Hub, SharedHubCase, fake_claude_env, free_port, hub_env, log_lines
from test_attachments import file_part, upload
from test_shutdown import fake_log, running_pid
from test_startup import AUTO_RESUME_MARK, RESTART_NOTICE, messages, prepare_cut_answer, thread_row


def exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes; gives everything received and whether it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                return received, True
            except socket.timeout:
                return received, False
            if not chunk:
                return received, True
            received += chunk
        return received, False


def statuses(received):
    """The status codes of every answer head in the bytes."""
    return [int(line.split(b" ")[1]) for line in received.split(b"\r\n") if line.startswith(b"HTTP/1.")]


class Framing(SharedHubCase):
    SMUGGLED = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def test_unsound_framing_or_host_is_refused_and_closes_the_connection(self):
        host = f"127.0.0.1:{self.hub.port}".encode()
        cases = [
            ("a coding that does not end in chunked",
             b"POST /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: xchunked\r\n\r\n"),
            ("chunked followed by another coding",
             b"POST /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked, identity\r\n\r\n"),
            ("two Host headers", b"GET /api/threads HTTP/1.1\r\nHost: " + host + b"\r\nHost: evil.example\r\n\r\n"),
            ("no Host on HTTP/1.1", b"GET /api/threads HTTP/1.1\r\n\r\n"),
        ]
        for name, head in cases:
            with self.subTest(name):
                received, closed = exchange(self.hub.port, head + self.SMUGGLED)
                # One 400, and the request sent after it is never answered.
                self.assertEqual(statuses(received), [400], received)
                self.assertTrue(closed)

    def test_sound_requests_keep_the_connection(self):
        host = f"127.0.0.1:{self.hub.port}".encode()
        body = b'{"text":"\xec\x95\x88\xeb\x85\x95"}'
        chunked = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
        head = (b"POST /api/threads HTTP/1.1\r\nHost: " + host +
                b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        received, _ = exchange(self.hub.port, head + chunked + self.SMUGGLED.replace(b"HTTP/1.1\r\n",
                                                                                      b"HTTP/1.1\r\nConnection: close\r\n"))
        self.assertEqual(statuses(received), [200, 200], received)

if __name__ == "__main__":
    unittest.main()
