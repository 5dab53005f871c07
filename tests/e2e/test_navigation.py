"""The main window never leaves the application: a page script that sends the top frame to another
address (a plain link, `location.href`, a form post, a meta refresh, a link into a new window) is
refused, the remote page is never fetched and its script never runs, and the application's page
stays in place and keeps answering."""
import http.server
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

# Sends the top frame away the way `KIND` says, then beats: each beat is a command round trip
# made from the page that is still in the window.
SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const report = (value) => q.invoke("test_report", { value });
  const kind = %(kind)s, target = %(target)s;
  document.addEventListener("securitypolicyviolation", (e) =>
    report({ event: "csp", directive: e.effectiveDirective, blocked: e.blockedURI }));
  if (kind === "blank") {
    // A link into a new window over the whole page, for the test to click as a user would.
    const a = document.createElement("a");
    a.href = target;
    a.target = "_blank";
    a.textContent = "away";
    a.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#fff";
    document.body.appendChild(a);
  }
  await report({ event: "ready", href: location.href });
  if (kind === "link") {
    const a = document.createElement("a");
    a.href = target;
    a.textContent = "away";
    document.body.appendChild(a);
    a.click();
  } else if (kind === "location") {
    location.href = target;
  } else if (kind === "form") {
    const form = document.createElement("form");
    form.method = "post";
    form.action = target;
    const field = document.createElement("input");
    field.name = "note";
    field.value = "secret text";
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  } else if (kind === "meta") {
    const meta = document.createElement("meta");
    meta.httpEquiv = "refresh";
    meta.content = "0;url=" + target;
    document.head.appendChild(meta);
  }
  let beat = 0;
  const next = async () => {
    const echo = await q.invoke("test_echo", { value: beat });
    await report({ event: "alive", beat: echo, href: location.href,
                   rendered: document.getElementById("root").childElementCount });
    beat += 1;
    setTimeout(next, 200);
  };
  next();
})();
"""

REMOTE_PAGE = b"""<!doctype html><title>remote</title><script>
new Image().src = "/ran";
try {
  window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify(
    { secret: "", kind: "invoke", name: "test_report", args: { value: "remote page ran" } }));
} catch (e) {}
</script>"""


class Remote:
    """A loopback web server that records every request it gets."""

    def __init__(self):
        self.requests = []
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                remote.requests.append((self.command, self.path))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(REMOTE_PAGE)

            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.answer()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/remote.html" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Navigation(harness.AppTestCase):
    def setUp(self):
        super().setUp()
        self.remote = Remote()
        self.addCleanup(self.remote.close)

    def launch_logged(self, box, script):
        # Standard error goes to a file, so the test can watch it while the application runs.
        box.log = os.path.join(box.root, "stderr.log")
        with open(box.log, "w") as err:
            app = subprocess.Popen([harness.APP], env=box.env(self.display, script),
                                   stdout=subprocess.DEVNULL, stderr=err)
        self.processes.append(app)
        return app

    def click_window(self):
        xdotool = harness.require_tool("xdotool", "xdotool")
        env = {**os.environ, "DISPLAY": self.display.name}
        found = []
        self.assertTrue(harness.wait_for(lambda: found.extend(subprocess.run(
            [xdotool, "search", "--onlyvisible", "--name", "^Quorvane$"], env=env, capture_output=True,
            text=True).stdout.split()) or found), "the main window is not on the screen")
        subprocess.run([xdotool, "mousemove", "--window", found[0], "300", "300", "click", "1"], env=env, check=True)

    @staticmethod
    def stderr(box):
        with open(box.log, errors="replace") as f:
            return f.read()

    @staticmethod
    def events(box, event):
        return [r["value"] for r in box.reports() if isinstance(r["value"], dict) and r["value"].get("event") == event]

    def refused(self, box, kind):
        """The application has decided against the navigation: its shell said so, or, for the form,
        the page's policy stopped the submission before it left."""
        if self.remote.url in self.stderr(box):
            return True
        return kind == "form" and any(e.get("directive") == "form-action" for e in self.events(box, "csp"))

    def test_the_top_frame_stays_on_the_application(self):
        for kind in ("link", "location", "form", "meta", "blank"):
            with self.subTest(kind):
                self.remote.requests.clear()
                box = harness.Sandbox()  # a fresh application each time
                self.addCleanup(box.close)
                app = self.launch_logged(box, SCRIPT % {"kind": repr(kind), "target": repr(self.remote.url)})
                box.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") == "ready")
                if kind == "blank":
                    self.click_window()

                decided = harness.wait_for(lambda: self.refused(box, kind) or self.remote.requests)
                self.assertEqual(self.remote.requests, [], "the remote page was fetched")
                self.assertTrue(decided, "no refusal of the navigation; standard error:\n" + self.stderr(box))

                # The page that was there when the navigation was refused still beats afterwards.
                beats = len(self.events(box, "alive"))
                self.assertTrue(harness.wait_for(lambda: len(self.events(box, "alive")) > beats + 2),
                                "the application's page stopped answering")
                last = self.events(box, "alive")[-1]
                self.assertEqual(last["href"], "quorvane-app://localhost/index.html")
                self.assertGreater(last["rendered"], 0, "the application's page is not rendered")
                self.assertEqual(self.remote.requests, [])
                self.assertFalse(any(r["value"] == "remote page ran" for r in box.reports()))
                self.assertIsNone(app.poll())
                harness.stop(app)
                self.processes.remove(app)


if __name__ == "__main__":
    harness.main()
