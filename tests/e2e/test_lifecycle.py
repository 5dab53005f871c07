"""The application's life and its desktop services, on the real application: deep links from a
second launch, the login-item launch, the end of the process (window closed, SIGTERM), the save
dialog through a stand-in desktop portal, exports and PDFs, and the desktop commands with xdg-open,
the file manager and the settings panels replaced by recording stand-ins."""
import base64
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

RECORDER = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["QV_OPEN_RECORD"], "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
"""


def script(body):
    return harness.page_script(body)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(condition):
    return harness.wait_for(condition)


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        lines = f.read().split("\n")[:-1]  # a line still being written is left for the next look
    return [json.loads(line) for line in lines if line.strip()]


class LifecycleCase(harness.AppTestCase):
    def setUp(self):
        super().setUp()
        root = self.sandbox.root
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        for tool in ("xdg-open", "pavucontrol"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, 0o755)
        self.open_record = os.path.join(root, "opened.jsonl")
        self.autostart = os.path.join(root, "config", "autostart", "quorvane.desktop")
        self.bus = None
        self.standin = None

    def end(self, process):
        harness.end_process(process)

    def start_bus(self, file_manager=True):
        """A session bus of this test's own, with the stand-in portal (and file manager) on it."""
        harness.require_tool("dbus-daemon", "dbus-daemon")
        harness.require_modules(harness.SYSTEM_PYTHON, ["dbus", "gi"], "python3-dbus python3-gi")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end, self.bus)
        self.bus_address = self.bus.stdout.readline().strip()
        self.desktop_record = os.path.join(self.sandbox.root, "desktop.jsonl")
        self.answer_file = os.path.join(self.sandbox.root, "answer.json")
        self.answer({"cancel": True})
        args = [harness.SYSTEM_PYTHON, os.path.join(HERE, "desktop_standin.py"), self.desktop_record, self.answer_file]
        if not file_manager:
            args.append("--no-file-manager")
        self.standin = subprocess.Popen(args, env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address},
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end, self.standin)
        self.assertEqual(self.standin.stdout.readline().strip(), "ready")

    def answer(self, answer):
        with open(self.answer_file, "w") as f:
            json.dump(answer, f)

    def run_app(self, body, args=(), extra=None):
        env = {"PATH": self.bin + os.pathsep + os.environ.get("PATH", ""), "QV_OPEN_RECORD": self.open_record,
               "GTK_USE_PORTAL": "1", "XDG_CURRENT_DESKTOP": ""}
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.sandbox.root, "no-bus")
        env.update(extra or {})
        return self.launch(script(body), args=args, extra=env)

    def report(self, event, timeout=harness.DEADLINE):
        return self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") == event,
                                        timeout)["value"]

    def write_autostart_entry(self):
        os.makedirs(os.path.dirname(self.autostart), exist_ok=True)
        with open(self.autostart, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane --hidden\n")


class DeepLinksAndLogin(LifecycleCase):
    def taken_links(self):
        """Every link taken from the queue, by the page's own link handler or the test script."""
        return [link for r in self.sandbox.reports() if r["value"].get("event") == "links-taken"
                for link in r["value"]["links"]]

    def test_links_of_launches_reach_the_queue_and_the_page(self):
        self.write_autostart_entry()
        first = self.run_app("""
    await q.listen("app-link", async () => { await q.invoke("take_app_links"); await report({ event: "app-link" }); });
    await q.invoke("take_app_links");
    await report({ event: "ready" });
""", args=["QUORVANE://n/First"])
        self.report("ready")
        self.assertTrue(wait_for(lambda: self.taken_links() == ["quorvane://n/First"]),
                        "launch links are queued, lower-cased scheme: %s" % self.taken_links())
        self.assertFalse(os.path.exists(self.autostart), "the login item is switched off on every start")

        second = self.launch(args=["quorvane://n/tok%20x", "quorvane:n/refused", "--flag"])
        out, err = second.communicate(timeout=harness.DEADLINE)
        self.assertEqual(second.returncode, 0, err)
        self.report("app-link")
        self.assertEqual(self.taken_links(), ["quorvane://n/First", "quorvane://n/tok%20x"])
        self.assertIsNone(first.poll())
        # A launch whose only "link" is refused still raises the event, with nothing queued.
        subprocess.run([harness.APP, "quorvane:n/only"], env=self.sandbox.env(self.display), timeout=harness.DEADLINE,
                       check=True)
        self.assertTrue(wait_for(lambda: len([r for r in self.sandbox.reports()
                                              if r["value"].get("event") == "app-link"]) == 2))
        self.assertEqual(self.taken_links(), ["quorvane://n/First", "quorvane://n/tok%20x"])

    def test_hidden_launch_switches_the_login_item_off_and_ends_with_0(self):
        self.write_autostart_entry()
        p = self.run_app('await report({ event: "ready" });', args=["--hidden"])
        out, err = p.communicate(timeout=harness.DEADLINE)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(err, "")
        self.assertFalse(os.path.exists(self.autostart))
        self.assertEqual(self.sandbox.reports(), [], "no page may run for a hidden launch")


class EndOfProcess(LifecycleCase):
    window_manager = True
    BODY = 'await report({ event: "ready", worker: (await call("test_hold_worker")).ok });'

    def test_closing_the_main_window_ends_with_0_and_kills_the_worker(self):
        p = self.run_app(self.BODY)
        worker = self.report("ready")["worker"]
        self.assertTrue(alive(worker))
        harness.require_tool("xdotool", "xdotool")
        found = []

        def shown():
            found[:] = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid), "--name", "^Quorvane$"],
                                      env=self.display.env(), capture_output=True, text=True).stdout.split()
            return bool(found)

        self.assertTrue(wait_for(shown), "the main window never showed")
        window = found[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"],
                       env={**os.environ, "DISPLAY": self.display.name}, check=True)
        out, err = p.communicate(timeout=harness.DEADLINE)
        self.assertEqual(p.returncode, 0, err)
        self.assertFalse(alive(worker), "the worker outlived the application")

    def test_sigterm_runs_the_shut_down_and_ends_with_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                open(self.sandbox.report, "w").close()
                p = self.run_app(self.BODY)
                worker = self.report("ready")["worker"]
                p.send_signal(sig)
                out, err = p.communicate(timeout=harness.DEADLINE)
                self.assertEqual(p.returncode, 0, err)
                self.assertFalse(alive(worker), "the worker outlived the application")


class SaveDialog(LifecycleCase):
    def setUp(self):
        super().setUp()
        self.start_bus()
        self.out = os.path.join(self.sandbox.root, "out")
        os.makedirs(self.out)

    def portal_calls(self):
        return [r for r in read_lines(self.desktop_record) if r["service"] == "portal"]

    def leftovers(self):
        return [n for n in os.listdir(self.out) if n.endswith(".part")]

    def test_save_pdf_prints_a_real_pdf_over_the_old_file(self):
        target = os.path.join(self.out, "bao-cao.pdf")
        with open(target, "w") as f:
            f.write("old")
        self.answer({"accept": target})
        p = self.run_app("""
    document.body.innerHTML = "<h1>Báo cáo cuộc họp</h1><p>Nội dung của buổi họp.</p>";
    await report({ event: "pdf", result: await call("save_pdf", { fileName: " Báo cáo: họp?.pdf" }) });
""")
        result = self.report("pdf")["result"]
        self.assertEqual(result, {"ok": target})
        with open(target, "rb") as f:
            pdf = f.read()
        self.assertTrue(pdf.startswith(b"%PDF-"), pdf[:20])
        self.assertIn(b"%%EOF", pdf[-64:])
        info = subprocess.run([harness.require_tool("pdfinfo", "poppler-utils"), target], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(self.leftovers(), [])
        [call] = self.portal_calls()
        self.assertEqual(call["method"], "SaveFile")
        self.assertEqual(call["options"]["current_name"], "Báo cáo  họp .pdf")
        self.assertEqual(call["options"]["filters"], [["PDF", [[0, "*.pdf"]]]])
        self.assertIsNone(p.poll())

    def test_cancelled_dialog_answers_null_and_touches_nothing(self):
        target = os.path.join(self.out, "keep.pdf")
        with open(target, "w") as f:
            f.write("old")
        self.answer({"cancel": True})
        self.run_app("""
    await report({ event: "done", pdf: await call("save_pdf", { fileName: "keep.pdf" }),
                   exported: await call("save_export", { fileName: "notes", data: "eGluIGNow6Bv" }) });
""")
        done = self.report("done")
        self.assertEqual(done["pdf"], {"ok": None})
        self.assertEqual(done["exported"], {"ok": None})
        with open(target) as f:
            self.assertEqual(f.read(), "old")
        calls = self.portal_calls()
        self.assertEqual(len(calls), 2)
        self.assertEqual(calls[1]["options"].get("filters", []), [], "a name without a dot gets no filter")

    def test_save_export_replaces_the_chosen_file_and_bad_data_shows_no_dialog(self):
        target = os.path.join(self.out, "notes.md")
        with open(target, "w") as f:
            f.write("an older and much longer text than the new one")
        self.answer({"accept": target})
        data = base64.b64encode("xin chào".encode()).decode()
        self.run_app("""
    const bad = await call("save_export", { fileName: "x.md", data: "eGluIGNow6Bv\\n" });
    const good = await call("save_export", { fileName: "notes.md", data: "%s" });
    await report({ event: "done", bad, good });
""" % data)
        done = self.report("done")
        self.assertEqual(done["bad"], {"err": "Invalid symbol 10, offset 12."})
        self.assertEqual(done["good"], {"ok": target})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), "xin chào".encode())
        self.assertEqual(len(self.portal_calls()), 1, "bad data must fail before the dialog")
        self.assertEqual(self.leftovers(), [])


class DesktopCommands(LifecycleCase):
    def test_links_files_and_settings_go_to_the_desktop(self):
        self.start_bus()
        doc = os.path.join(self.sandbox.root, "doc.txt")
        with open(doc, "w") as f:
            f.write("x")
        self.run_app("""
    await report({ event: "done",
      bad: await call("open_link", { url: "https://example.com/a b" }),
      other: await call("open_link", { url: "file:///etc/passwd" }),
      good: await call("open_link", { url: "HTTPS://example.com/Ä?q=\\"" + "1" }),
      good2: await call("open_link", { url: "MailTo:someone@example.com" }),
      folder: await call("reveal_file", { path: "%s" }),
      file: await call("reveal_file", { path: "%s" }),
      permission: await call("open_permission", { kind: "Screen" }),
    });
""" % (self.sandbox.root, doc))
        done = self.report("done")
        self.assertEqual(done["bad"], {"err": "Link không hợp lệ"})
        self.assertEqual(done["other"], {"err": "Link không hợp lệ"})
        self.assertEqual(done["good"], {"err": "Link không hợp lệ"}, "a double quote refuses the link")
        for key in ("good2", "file", "permission"):
            self.assertEqual(done[key], {"ok": None}, key)
        self.assertEqual(done["folder"], {"err": "Không tìm thấy file"})
        self.assertTrue(wait_for(lambda: len(read_lines(self.open_record)) == 2))
        self.assertEqual(sorted(read_lines(self.open_record)),
                         sorted([["xdg-open", "MailTo:someone@example.com"], ["pavucontrol", "--tab=4"]]))
        self.assertTrue(wait_for(lambda: any(r["service"] == "file-manager" for r in read_lines(self.desktop_record))))
        shown = [r for r in read_lines(self.desktop_record) if r["service"] == "file-manager"]
        self.assertEqual(shown[0]["uris"], ["file://" + doc])

    def test_without_a_file_manager_the_folder_is_opened(self):
        self.start_bus(file_manager=False)
        doc = os.path.join(self.sandbox.root, "doc.txt")
        with open(doc, "w") as f:
            f.write("x")
        self.run_app('await report({ event: "done", file: await call("reveal_file", { path: "%s" }) });' % doc)
        self.assertEqual(self.report("done")["file"], {"ok": None})
        self.assertTrue(wait_for(lambda: read_lines(self.open_record) == [["xdg-open", self.sandbox.root]]),
                        read_lines(self.open_record))


if __name__ == "__main__":
    harness.main()
