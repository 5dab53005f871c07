"""What a script smuggled into our pages cannot do: our pages carry a content-security policy, so
injected markup runs no script (inline, event handler, javascript: link or a file from elsewhere),
embeds no plugin, moves no base address, frames and fetches nothing outside our own scheme, while
the application itself starts and answers as before. And a page's call with a secret of the wrong
length is refused like any other wrong secret."""
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

# Injects what a shared note, an AI answer or a caption could carry if it reached the page as
# markup; each would report "injected-ran" through the page's own interface if it ran.
INJECT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const report = (value) => q.invoke("test_report", { value });
  const remote = %(remote)s;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
  const ran = (how) => `window.__QUORVANE__.invoke("test_report", { value: { event: "injected-ran", how: "${how}" } })`;

  const inline = document.createElement("script");
  inline.textContent = ran("inline script");
  document.body.appendChild(inline);

  const markup = document.createElement("div");
  markup.innerHTML = `<img src="data:," onerror='${ran("event handler")}'>` +
    `<a id="js-link" href='javascript:${ran("javascript link")}'>x</a>` +
    `<object data="${remote}/plugin.swf" type="application/x-shockwave-flash"></object>`;
  document.body.appendChild(markup);
  document.getElementById("js-link").click();

  const outside = document.createElement("script");
  outside.src = remote + "/evil.js";
  document.body.appendChild(outside);

  const base = document.createElement("base");
  base.href = remote + "/";
  document.head.appendChild(base);

  const frame = document.createElement("iframe");
  frame.src = remote + "/frame.html";
  document.body.appendChild(frame);

  const fetched = await fetch(remote + "/data.json").then(() => "fetched", (e) => "refused");

  const directives = () => violations.map((v) => v.directive);
  const wanted = ["object-src", "base-uri", "frame-src", "connect-src"];
  const start = Date.now();
  while (Date.now() - start < 60000 &&
         !(wanted.every((d) => directives().includes(d)) && directives().filter((d) => d.startsWith("script-src")).length >= 4))
    await new Promise((r) => setTimeout(r, 100));

  await report({
    event: "checked",
    violations,
    fetched,
    baseURI: document.baseURI,
    echo: await q.invoke("test_echo", { value: "vẫn chạy" }),
    desktop: document.documentElement.classList.contains("desktop-host"),
    rendered: document.getElementById("root").childElementCount,
  });
})();
"""

WRONG_SECRETS = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const port = window.webkit.messageHandlers.quorvane;
  const send = async (secret) => JSON.parse(await port.postMessage(JSON.stringify(
    { secret, kind: "invoke", name: "test_report", args: { value: "wrong secret got through" } })));
  const answers = {};
  for (const [name, secret] of [["empty", ""], ["short", "a"], ["31", "0".repeat(31)], ["32", "0".repeat(32)],
                                ["33", "0".repeat(33)], ["long", "0".repeat(4096)]])
    answers[name] = await send(secret);
  await q.invoke("test_report", { value: { event: "answers", answers } });
})();
"""


class Remote:
    """A loopback server that records every request and would serve anything asked."""

    def __init__(self):
        self.requests = []
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                remote.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"window.__QUORVANE__ && 1")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PageSecurity(harness.AppTestCase):
    def test_injected_markup_runs_nothing_and_reaches_nothing(self):
        remote = Remote()
        self.addCleanup(remote.close)
        app = self.launch(INJECT % {"remote": repr(remote.origin)})
        r = self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") == "checked")["value"]

        ran = [x["value"]["how"] for x in self.sandbox.reports()
               if isinstance(x["value"], dict) and x["value"].get("event") == "injected-ran"]
        self.assertEqual(ran, [], "injected script ran")
        directives = [v["directive"] for v in r["violations"]]
        for directive in ("object-src", "base-uri", "frame-src", "connect-src"):
            self.assertIn(directive, directives)
        self.assertGreaterEqual(len([d for d in directives if d.startswith("script-src")]), 4, r["violations"])
        self.assertEqual(r["fetched"], "refused")
        self.assertTrue(r["baseURI"].startswith("quorvane-app://localhost/"), r["baseURI"])
        self.assertEqual(remote.requests, [], "the page reached outside our scheme")
        # The application itself started and answers.
        self.assertEqual(r["echo"], "vẫn chạy")
        self.assertTrue(r["desktop"])
        self.assertGreater(r["rendered"], 0)
        self.assertIsNone(app.poll())

    def test_a_secret_of_the_wrong_length_is_refused(self):
        self.launch(WRONG_SECRETS)
        r = self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") == "answers")["value"]
        for name, answer in r["answers"].items():
            self.assertEqual(answer, {"err": "Command test_report not allowed by ACL"}, name)
        self.assertFalse(any(x["value"] == "wrong secret got through" for x in self.sandbox.reports()))


if __name__ == "__main__":
    harness.main()
