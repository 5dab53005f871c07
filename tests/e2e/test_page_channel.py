"""Page calls, events and progress channels through the real WebKitGTK page of the test build."""
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ROUND_TRIP = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const r = { label: q.label };
  const caught = async (p) => { try { await p; return "no error"; } catch (e) { return e; } };
  r.echo = await q.invoke("test_echo", { value: { a: [1, "xin chào"], b: null } });
  r.echoAsync = await q.invoke("test_echo_async", { value: 42 });
  r.fail = await caught(q.invoke("test_fail", { message: "Không lưu được" }));
  r.notFound = await caught(q.invoke("Test_echo", {}));
  r.missing = await caught(q.invoke("test_echo", {}));
  r.badChannel = await caught(q.invoke("test_progress", { count: 1, onProgress: "abc" }));
  const got = new Promise((resolve) => q.listen("test-event", (e) => resolve(e.payload)));
  await q.invoke("test_emit", { event: "test-event", payload: { x: 1 } });
  r.event = await got;
  const items = [];
  const channel = new q.Channel();
  channel.onmessage = (item) => items.push(item.step);
  r.progress = await q.invoke("test_progress", { count: 200, onProgress: channel });
  r.itemsAtReply = items.length;
  // Anything the channel still had on its way reaches the page before a later answer does.
  await q.invoke("test_echo", { value: null });
  r.items = items;
  r.version = await q.op("app.version");
  r.name = await q.op("app.name");
  r.identifier = await q.op("app.identifier");
  r.closed = await caught(q.op("window.close"));
  r.exit = await caught(q.op("process.exit"));
  r.dialog = await caught(q.op("dialog.open"));
  r.tray = await caught(q.op("tray.new"));
  r.state = await q.invoke("test_window_state", {});
  r.bootstrap = document.documentElement.classList.contains("desktop-host");
  await q.invoke("test_report", { value: r });
})().catch((e) => window.__QUORVANE__.invoke("test_report", { value: { error: String(e) } }));
"""

FRAMED = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  window.addEventListener("message", (e) => q.invoke("test_report", { value: { frame: e.data } }));
  const f = document.createElement("iframe");
  f.src = "%s";
  document.body.appendChild(f);
})();
"""

FRAME_PAGE = b"""<!doctype html><script>
(async () => {
  const out = { hasApi: typeof window.__QUORVANE__ };
  try {
    const port = window.webkit.messageHandlers.quorvane;
    const answer = await port.postMessage(JSON.stringify({ secret: "guess", kind: "invoke", name: "test_report", args: { value: "leak" } }));
    out.answer = JSON.parse(answer);
  } catch (e) { out.thrown = String(e); }
  parent.postMessage(out, "*");
})();
</script>"""


class PageChannel(harness.AppTestCase):
    def test_round_trips(self):
        app = self.launch(ROUND_TRIP)
        r = self.sandbox.wait_report(lambda r: "echo" in r["value"] or "error" in r["value"])["value"]
        self.assertNotIn("error", r)
        self.assertEqual(r["label"], "main")
        self.assertEqual(r["echo"], {"a": [1, "xin chào"], "b": None})
        self.assertEqual(r["echoAsync"], 42)
        self.assertEqual(r["fail"], "Không lưu được")
        self.assertEqual(r["notFound"], "Command Test_echo not found")
        self.assertEqual(r["missing"], "invalid args `value` for command `test_echo`: command test_echo missing required key value")
        self.assertEqual(r["badChannel"], "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format")
        self.assertEqual(r["event"], {"x": 1})
        self.assertEqual(r["progress"], 200)
        self.assertEqual(r["items"], list(range(200)))
        self.assertEqual(r["itemsAtReply"], 200, "progress items arrive before the answer")
        self.assertEqual(r["version"], "0.8.61")
        self.assertEqual(r["name"], "Quorvane")
        self.assertEqual(r["identifier"], "local.quorvane.desktop")
        self.assertEqual(r["closed"], "Command window.close not allowed by ACL")
        self.assertEqual(r["exit"], "Command process.exit not allowed by ACL")
        self.assertEqual(r["dialog"], "Command dialog.open not allowed by ACL")
        self.assertEqual(r["tray"], "plugin tray not found")
        self.assertTrue(r["state"]["visible"])
        self.assertTrue(r["bootstrap"])
        self.assertIsNone(app.poll())

    def test_remote_frame_is_refused(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(FRAME_PAGE)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            origin = "http://127.0.0.1:%d" % server.server_address[1]
            url = origin + "/frame.html"
            # The pages' policy lets frames show only the addresses it names; this one is named for
            # the test, as a hosted page the product frames would be.
            self.launch(FRAMED % url, extra={"QUORVANE_TEST_FRAME_SOURCES": origin})
            r = self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and "frame" in r["value"])
            frame = r["value"]["frame"]
            self.assertEqual(frame["hasApi"], "undefined")
            self.assertEqual(frame.get("answer"), {"err": "Command test_report not allowed by ACL"})
            self.assertFalse(any(x["value"] == "leak" for x in self.sandbox.reports()))
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    harness.main()
