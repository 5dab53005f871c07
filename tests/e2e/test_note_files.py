"""The note files through the real window: a notes file that cannot be read is reported and left
where it is, and a large save runs beside the window instead of holding it."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

UNREADABLE = r"""
    await report({ event: "loaded", loaded: await caught(q.invoke("load_notes", {})) });
"""

# The stored notes (about 12 MB) saved again, then at once a synchronous command. The synchronous
# command is answered on the main thread; had the save held it, its answer would come after the
# save's.
LARGE_SAVE = r"""
    const stored = await q.invoke("load_notes", {});
    const order = [];
    const saved = q.invoke("save_notes", { payload: stored }).then(
      (v) => { order.push("save_notes"); return { ok: v }; }, (e) => { order.push("save_notes"); return { err: e }; });
    const echoed = q.invoke("test_echo", { value: "xin chào" }).then((v) => { order.push("test_echo"); return v; });
    const results = { saved: await saved, echoed: await echoed };
    await report({ event: "saved", order, ...results, count: stored.notes.length, bytes: JSON.stringify(stored).length });
"""


def large_notes():
    words = "chúng ta cần khảo sát người dùng quyết định tuần này báo cáo thử nghiệm".split()
    text = lambda n, k: " ".join(words[(i * 7 + k) % len(words)] for i in range(n))  # noqa: E731
    return [{"id": "note-%d" % n, "title": "Cuộc họp %d" % n, "createdAt": "2024-05-01T08:00:00.000Z",
             "updatedAt": "2024-05-01T09:00:00.000Z", "transcript": text(700, n),
             "transcriptSegments": [{"id": "seg-%d-%d" % (n, k), "startedAt": 1714550400 + n * 7200 + k * 6.25,
                                     "rawText": text(28, k), "cleanText": text(28, k + 1)} for k in range(24)]}
            for n in range(1000)]


class NoteFiles(harness.AppTestCase):
    def data_dir(self):
        return os.path.join(self.sandbox.root, "data", "local.quorvane.desktop")

    def test_a_notes_file_that_cannot_be_read_is_reported_and_left_in_place(self):
        # A folder where the notes file should be: it exists, but reading it fails.
        notes = os.path.join(self.data_dir(), "meeting-notes.json")
        os.makedirs(os.path.join(notes, "inside"))
        self.launch(harness.page_script(UNREADABLE, main_only=True))
        r = self.sandbox.wait_report(lambda r: r["value"].get("event") in ("loaded", "script-error"))["value"]
        self.assertEqual(r.get("loaded"), {"err": "Is a directory (os error 21)"}, r)
        self.assertTrue(os.path.isdir(os.path.join(notes, "inside")))
        # Nothing was moved aside, and nothing was saved over it.
        self.assertEqual([n for n in os.listdir(self.data_dir()) if n.startswith(("meeting-notes", "note-groups"))],
                         ["meeting-notes.json"])

    def test_a_large_save_does_not_hold_the_window(self):
        # The page itself saves what it loaded at start-up; stored beforehand, every save writes the
        # same notes, whichever lands last.
        os.makedirs(self.data_dir())
        with open(os.path.join(self.data_dir(), "meeting-notes.json"), "w", encoding="utf-8") as f:
            json.dump(large_notes(), f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        with open(os.path.join(self.data_dir(), "note-groups.json"), "w", encoding="utf-8") as f:
            f.write('[{"id":"g","name":"Nhóm"}]')
        self.launch(harness.page_script(LARGE_SAVE, main_only=True))
        r = self.sandbox.wait_report(lambda r: r["value"].get("event") in ("saved", "script-error"))["value"]
        self.assertEqual(r.get("saved"), {"ok": None}, r)
        self.assertEqual(r["count"], 1000)
        self.assertGreater(r["bytes"], 10_000_000)
        self.assertEqual(r["echoed"], "xin chào")
        self.assertEqual(r["order"], ["test_echo", "save_notes"])
        with open(os.path.join(self.data_dir(), "meeting-notes.json"), encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(len(stored), 1000)
        self.assertEqual(stored[999]["transcriptSegments"][23]["id"], "seg-999-23")
        with open(os.path.join(self.data_dir(), "note-groups.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '[{"id":"g","name":"Nhóm"}]')

if __name__ == "__main__":
    harness.main()
