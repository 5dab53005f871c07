"""What the tests of notes share: a notes file seeded before the application starts, the time stamps it
holds, a backend answer streamed in one piece, and a watch counting the writes of the file."""
import json
import os
import threading
import time

from main_road import MeetingTestCase


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def answer(markdown):
    return {"events": [{"content": markdown, "finish_reason": "stop"}, "[DONE]"]}


class FileWrites:
    """Counts the writes of a file (each one a new file renamed into place) by watching it; given `read`,
    keeps in `seen` what read(file) makes of each version, or why it could not be read."""

    def __init__(self, path, read=None):
        self.path, self.read = path, read
        self.count = 0
        self.seen = []
        self.running = True
        self.last = self._identity()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _identity(self):
        try:
            st = os.stat(self.path)
            return (st.st_ino, st.st_mtime_ns)
        except OSError:
            return None

    def _watch(self):
        while self.running:
            now = self._identity()
            if now != self.last:
                self.last = now
                self.count += 1
                if self.read:
                    try:
                        with open(self.path, encoding="utf-8") as f:
                            self.seen.append(self.read(f))
                    except (OSError, ValueError) as e:
                        self.seen.append(repr(e))
            time.sleep(0.002)

    def close(self):
        self.running = False
        self.thread.join()


class NotesTestCase(MeetingTestCase):
    """A meeting sandbox whose notes file a test writes before the application reads it."""

    def seed(self, notes):
        os.makedirs(self.data, exist_ok=True)
        self.notes_path = os.path.join(self.data, "meeting-notes.json")
        with open(self.notes_path, "w", encoding="utf-8") as f:
            json.dump(notes, f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
