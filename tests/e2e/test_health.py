import json
import signal
import unittest

from hub import Hub


class HealthAndStop(unittest.TestCase):
    def test_open_file_soft_limit_is_raised_to_the_hard_limit(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = min(256, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))  # the child inherits the low soft limit
        try:
            hub = Hub()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        try:
            with open(f"/proc/{hub.proc.pid}/limits") as fh:
                row = next(line for line in fh if line.startswith("Max open files")).split()
            self.assertEqual(row[3], row[4], row)  # soft == hard
            if hard != lowered:
                self.assertNotEqual(row[3], str(lowered), row)
        finally:
            hub.close()

    def test_health_answers_and_ctrl_c_stops_cleanly(self):
        hub = Hub()
        try:
            status, headers, body = hub.get("/api/health")
            self.assertEqual(status, 200)
            doc = json.loads(body)
            self.assertEqual(doc["ok"], True)
            self.assertEqual(doc["version"], "0.1.0")
            self.assertEqual(doc["auth"], False)
            self.assertEqual(list(doc.keys()), sorted(doc.keys()))
            self.assertEqual(hub.stop(signal.SIGINT), 0)
            self.assertIn("tavrel 서버 시작", hub.output())
        finally:
            hub.close()

    def test_sigterm_also_stops_with_status_zero(self):
        hub = Hub()
        try:
            self.assertEqual(hub.stop(signal.SIGTERM), 0)
        finally:
            hub.close()

    def test_busy_port_ends_start_with_status_one(self):
        first = Hub()
        try:
            import subprocess, os
            env = dict(os.environ, TAVREL_BIND=f"127.0.0.1:{first.port}", TAVREL_DATA_DIR=first.data_dir)
            proc = subprocess.run([__import__("hub").BINARY], env=env, capture_output=True, timeout=30)
            self.assertEqual(proc.returncode, 1)
            self.assertTrue(proc.stderr.decode().startswith("Error: "), proc.stderr)
        finally:
            first.close()


if __name__ == "__main__":
    unittest.main()
