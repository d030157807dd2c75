"""Faults put into a running hub's surroundings for the end-to-end tests."""
import os
import sqlite3


class refused_records:
    """While inside, the hub's attachment records cannot be written: a trigger in its SQLite file refuses them."""

    def __init__(self, hub):
        self.db = os.path.join(hub.data_dir, "chat.db")

    def _run(self, sql):
        conn = sqlite3.connect(self.db, timeout=10)
        try:
            conn.execute(sql)
            conn.commit()
        finally:
            conn.close()

    def __enter__(self):
        self._run("CREATE TRIGGER refuse_attachments BEFORE INSERT ON attachments "
                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
        return self

    def __exit__(self, *exc):
        self._run("DROP TRIGGER refuse_attachments")
