"""Page calls on the real window: calls the shell cannot read are answered as such, strings with a
lone UTF-16 half still save, answers keep their members in the order the commands give them, the
print dialog never holds a page call or the end of the process, and a slow keyring never holds the
window."""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

UNREADABLE = r"""
    const port = window.webkit.messageHandlers.quorvane;
    const raw = async (text) => JSON.parse(await port.postMessage(text));
    await report({
      event: "answers",
      garbage: await raw("not a call"),
      // What a page that writes the lone half as an escape sends; no JSON reader takes it.
      lone: await raw('{"secret":"","kind":"invoke","name":"save_notes","args":{"payload":{"notes":[{"id":"n","title":"\\ud83d"}],"groups":[]}}}'),
      nameless: await raw('{"kind":"invoke","args":{}}'),
    });
"""

LONE_HALF = r"""
    const saved = await caught(q.invoke("save_notes", { payload: { notes: [{ id: "n1", title: "Họp \ud83d" }], groups: [] } }));
    const loaded = await caught(q.invoke("load_notes", {}));
    const echoed = await caught(q.invoke("test_echo", { value: { ["k"]: "a\udc00b\ud83d\ude00" } }));
    await report({ event: "saved", saved, loaded, echoed });
"""

# The bridge's own message with a field of the notes payload written twice, as a page with a
# different JSON writer could send it: the save is refused instead of keeping the last one.
TWICE = r"""
    const first = await caught(q.invoke("save_notes", { payload: { notes: [{ id: "kept" }], groups: [] } }));
    const stringify = JSON.stringify;
    JSON.stringify = (...a) => stringify(...a).replace('"payload":{', '"payload":{"notes":[{"id":"lost"}],');
    const twice = await caught(q.invoke("save_notes", { payload: { notes: [], groups: [] } }));
    JSON.stringify = stringify;
    const loaded = await caught(q.invoke("load_notes", {}));
    await report({ event: "twice", first, twice, loaded });
"""

ORDER = r"""
    const notes = await q.invoke("load_notes", {});
    const status = await q.invoke("account_status", {});
    await report({ event: "order", notes: Object.keys(notes), status: Object.keys(status) });
"""

# A save of some megabytes sent without waiting, a load sent right after it, and a large answer
# echoed back: the text is Vietnamese and emoji throughout, so wherever a long message is cut into
# pieces or a long answer read in blocks, the cut falls among characters of three and four bytes
# and surrogate pairs.
LARGE = r"""
    const text = (n, seed) => {
      const pieces = ["Cuộc họp ", "ệ", "😀", "ữ", "👩🏽‍💻", "đã quyết định ", "🇻🇳", "ổn rồi. "];
      let s = "";
      for (let i = 0; s.length < n; i += 1) s += pieces[(i * 7 + seed) % pieces.length];
      return s;
    };
    const old = [{ id: "old", title: "Cũ", updatedAt: "2024-05-01T09:00:00.000Z" }];
    const first = await caught(q.invoke("save_notes", { payload: { notes: old, groups: [] } }));
    const notes = [];
    for (let n = 0; n < 120; n += 1)
      notes.push({ id: "n" + n, title: text(40, n), transcript: text(12000 + n, n), updatedAt: "2024-05-01T09:00:00.000Z" });
    const saving = caught(q.invoke("save_notes", { payload: { notes, groups: [] } }));
    const loading = caught(q.invoke("load_notes", {}));
    const value = text(700000, 3);
    const echoing = caught(q.invoke("test_echo", { value }));
    const saved = await saving, loaded = await loading, echoed = await echoing;
    const got = loaded.ok ? loaded.ok.notes : [];
    const differ = notes.findIndex((note, i) => !got[i] || got[i].id !== note.id || got[i].title !== note.title ||
                                                got[i].transcript !== note.transcript);
    await report({
      event: "large", first, saved, loadErr: loaded.err || null, ids: got.map((n) => n.id).slice(0, 3), count: got.length,
      differ, echoErr: echoed.err || null, echoSame: echoed.ok === value, echoLength: (echoed.ok || "").length,
      length: value.length, sample: notes[7].transcript.slice(0, 60),
    });
"""

PRINT = r"""
    await report({ event: "printing" });
    const printed = await caught(q.invoke("print_page", {}));
    await report({ event: "printed", printed });
"""

KEYRING = r"""
    const signedIn = q.invoke("account_signed_in", {});
    let settled = false;
    signedIn.then(() => { settled = true; }, () => { settled = true; });
    const echo = await q.invoke("test_echo", { value: 7 });
    await report({ event: "echo", echo, settled });
    await report({ event: "signed-in", answer: await caught(signedIn) });
"""


class PageCalls(harness.AppTestCase):
    def event(self, name, timeout=None):
        return self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") in (name, "script-error"),
                                        timeout or harness.DEADLINE)["value"]

    def no_bus(self):
        # No session bus: the keychain is unreachable at once, and no desktop service answers.
        return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.sandbox.root, "no-bus")}

    def test_unreadable_calls_are_answered_as_such(self):
        self.launch(harness.page_script(UNREADABLE), extra=self.no_bus())
        r = self.event("answers")
        self.assertNotIn("error", r)
        for case in ("garbage", "lone", "nameless"):
            answer = r[case]
            self.assertEqual(list(answer), ["err"], case)
            self.assertTrue(answer["err"].startswith("The page's call could not be read: "), (case, answer))
            self.assertNotIn("not allowed by ACL", answer["err"], case)

    def test_a_note_with_a_lone_utf16_half_saves(self):
        self.launch(harness.page_script(LONE_HALF), extra=self.no_bus())
        r = self.event("saved")
        self.assertNotIn("error", r)
        self.assertEqual(r["saved"], {"ok": None})
        self.assertEqual(r["loaded"]["ok"]["notes"], [{"id": "n1", "title": "Họp \ufffd", "updatedAt": None}])
        self.assertEqual(r["echoed"], {"ok": {"k": "a\ufffdb\U0001f600"}}, "a whole pair stays as it is")
        notes = os.path.join(self.sandbox.root, "data", "local.quorvane.desktop", "meeting-notes.json")
        with open(notes, "rb") as f:
            self.assertIn("Họp \ufffd".encode(), f.read())

    def test_a_field_given_twice_is_refused(self):
        self.launch(harness.page_script(TWICE), extra=self.no_bus())
        r = self.event("twice")
        self.assertNotIn("error", r)
        self.assertEqual(r["first"], {"ok": None})
        self.assertEqual(r["twice"], {"err": "invalid args `payload` for command `save_notes`: duplicate field `notes`"})
        self.assertEqual([n["id"] for n in r["loaded"]["ok"]["notes"]], ["kept"])

    def test_answers_keep_the_order_of_their_members(self):
        self.launch(harness.page_script(ORDER), extra=self.no_bus())
        r = self.event("order")
        self.assertNotIn("error", r)
        self.assertEqual(r["notes"], ["notes", "groups"])
        self.assertEqual(r["status"], ["configured", "email", "balanceSeconds"])

    def test_a_large_save_then_a_load_keep_their_order_and_every_character(self):
        self.launch(harness.page_script(LARGE), extra=self.no_bus())
        r = self.event("large")
        self.assertNotIn("error", r)
        self.assertEqual(r["first"], {"ok": None})
        self.assertEqual(r["saved"], {"ok": None})
        self.assertIsNone(r["loadErr"])
        self.assertEqual((r["count"], r["ids"]), (120, ["n0", "n1", "n2"]), "the load ran before the save it followed")
        self.assertEqual(r["differ"], -1, "a loaded note differs from the saved one")
        self.assertIsNone(r["echoErr"])
        self.assertEqual(r["echoLength"], r["length"])
        self.assertTrue(r["echoSame"], "the long answer came back changed")
        notes = os.path.join(self.sandbox.root, "data", "local.quorvane.desktop", "meeting-notes.json")
        with open(notes, "rb") as f:
            written = f.read()
        self.assertGreater(len(written), 2_000_000)
        self.assertIn(r["sample"].encode(), written)

    def test_print_answers_at_once_and_the_dialog_never_holds_the_end(self):
        xdotool = harness.require_tool("xdotool", "xdotool")
        app = self.launch(harness.page_script(PRINT), extra={**self.no_bus(), "LC_ALL": "C.UTF-8", "LANGUAGE": ""})
        self.event("printing")
        printed = self.event("printed")
        self.assertEqual(printed.get("printed"), {"ok": None})

        def print_windows():
            found = subprocess.run([xdotool, "search", "--name", "^Print$"], env={**os.environ, "DISPLAY": self.display.name},
                                   capture_output=True, text=True)
            return found.stdout.split()

        self.assertTrue(harness.wait_for(lambda: print_windows()), "no print dialog appeared")
        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(harness.DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("the process outlived SIGTERM with the print dialog open")
        self.assertEqual(status, 0)
        self.assertEqual(print_windows(), [])

    def test_a_slow_keyring_never_holds_the_window(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(harness.end_process, bus)
        address = bus.stdout.readline().strip()
        record = os.path.join(self.sandbox.root, "secrets.jsonl")
        release = os.path.join(self.sandbox.root, "release")
        keyring = subprocess.Popen([harness.SYSTEM_PYTHON, os.path.join(HERE, "secret_service_standin.py"), record, release],
                                   env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address},
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(harness.end_process, keyring)
        self.assertEqual(keyring.stdout.readline().strip(), "ready")

        # A configured backend, so that the question reaches the keyring.
        self.launch(harness.page_script(KEYRING), extra={"DBUS_SESSION_BUS_ADDRESS": address,
                                              "QUORVANE_SUPABASE_URL": "http://127.0.0.1:9",
                                              "QUORVANE_SUPABASE_ANON_KEY": "anon"})
        echo = self.event("echo")
        self.assertEqual(echo.get("echo"), 7)
        self.assertFalse(echo["settled"], "account_signed_in answered before the keyring did")

        def searched():
            if not os.path.exists(record):
                return False
            with open(record) as f:
                return any(json.loads(line)["method"] == "SearchItems" for line in f if line.strip())

        self.assertTrue(harness.wait_for(searched), "the keyring was never asked")
        open(release, "w").close()
        self.assertEqual(self.event("signed-in")["answer"], {"ok": False})


if __name__ == "__main__":
    harness.main()
