"""The live transcript under a long meeting: a generated three-hour meeting (3,000 utterances,
interim lines every 300 ms, live translations of the English lines) replayed into the session
controller and the home page, against a hand-written DOM updater making the same changes on a page
with as many cards (the floor). Each worker message is timed from dispatch to the end of the layout
that follows it; the table gives the median and 99th percentile at about 100, 1,000 and 3,000
entries.

The page is ui/dist-bench/bench/session-replay.html (built by scripts/bench with
`npm run build:bench`), opened from file:// in a WebKitGTK 4.1 view under Xvfb; it reports JSON
through a script message handler. UTTERANCES shortens the meeting for a quick look; JSON_OUT
keeps the raw figures."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PAGE = os.path.join(ROOT, "ui", "dist-bench", "bench", "session-replay.html")
UTTERANCES = int(os.environ.get("UTTERANCES", "3000"))
# The page reports progress every 2,000 messages; this long without a word is a hang.
SILENCE_DEADLINE = 300


def replay():
    """Runs the page to its end; its result message, decoded."""
    if not os.path.exists(PAGE):
        raise SystemExit("%s is missing: build it with `cd ui && npm run build:bench`" % PAGE)
    display = harness.Display()
    os.environ["DISPLAY"] = display.name
    try:
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import GLib, Gtk, WebKit2

        state = {"result": None, "heard": time.monotonic()}

        def finish(value):
            state["result"] = value
            Gtk.main_quit()

        def on_message(_manager, message):
            value = message.get_js_value() if hasattr(message, "get_js_value") else message
            data = json.loads(value.to_string())
            state["heard"] = time.monotonic()
            if data.get("event") == "progress":
                print("  %-5s %6d / %d messages, %d entries" % (data["phase"], data["done"], data["total"], data["entries"]),
                      file=sys.stderr, flush=True)
            else:
                finish(data)

        def watchdog():
            if time.monotonic() - state["heard"] > SILENCE_DEADLINE:
                finish({"event": "error", "error": "no word from the page for %d s" % SILENCE_DEADLINE})
                return False
            return True

        def on_failed(_view, _event, uri, error):
            finish({"event": "error", "error": "could not load %s: %s" % (uri, error.message)})
            return True

        manager = WebKit2.UserContentManager()
        manager.connect("script-message-received::bench", on_message)
        manager.register_script_message_handler("bench")
        view = WebKit2.WebView.new_with_user_content_manager(manager)
        settings = view.get_settings()
        # The bundle's module scripts are files beside the page.
        settings.set_allow_file_access_from_file_urls(True)
        view.connect("load-failed", on_failed)
        window = Gtk.Window()
        window.set_default_size(1280, 800)
        window.add(view)
        window.show_all()
        view.load_uri("file://%s?utterances=%d" % (PAGE, UTTERANCES))
        GLib.timeout_add_seconds(5, watchdog)
        Gtk.main()
        window.destroy()
        result = state["result"]
        if result.get("event") != "result":
            raise SystemExit("the replay failed: %s" % result.get("error"))
        return result
    finally:
        display.close()


def cell(f, key):
    return "%8.2f" % f[key] if f else "%8s" % "-"


def main():
    try:
        import gi  # noqa: F401
    except ImportError:
        # The WebKitGTK view comes from Debian's python3-gi, which belongs to the system interpreter.
        if os.path.realpath(sys.executable) != os.path.realpath(harness.SYSTEM_PYTHON):
            harness.require_modules(harness.SYSTEM_PYTHON, ["gi"], "python3-gi")
            os.execv(harness.SYSTEM_PYTHON, [harness.SYSTEM_PYTHON] + sys.argv)
        raise
    r = replay()
    if os.environ.get("JSON_OUT"):
        with open(os.environ["JSON_OUT"], "w") as f:
            json.dump(r, f, indent=1)
    shown, page, floor = r["page"]["shown"], r["page"], r["floor"]
    if shown["cards"] != shown["entries"] or floor["cards"] != floor["entries"]:
        raise SystemExit("the page shows %d cards for %d entries (floor %d for %d)"
                         % (shown["cards"], shown["entries"], floor["cards"], floor["entries"]))
    print("%d utterances, %d worker messages, %.0f min of meeting; %d paragraph translations and %d summaries answered"
          % (r["utterances"], r["messages"], r["meetingMinutes"], shown["paragraphs"], shown["summaries"]))
    print("message to end of layout, ms     page              floor            page / floor")
    print("%-12s %7s %8s %8s %8s %8s %8s %8s"
          % ("entries", "msgs", "median", "p99", "median", "p99", "median", "p99"))
    for p, f in zip(page["buckets"], floor["buckets"]):
        pm, fm = p["messages"], f["messages"]
        if not pm or not fm:
            continue
        print("%-12s %7d %s %s %s %s %8.2f %8.2f"
              % ("%d-%d" % (p["lo"], p["hi"]), pm["n"], cell(pm, "median"), cell(pm, "p99"), cell(fm, "median"),
                 cell(fm, "p99"), pm["median"] / fm["median"], pm["p99"] / fm["p99"]))
    print("timers and answers on the page (paragraph translation, summary, draft), ms:")
    for p in page["buckets"]:
        b = p["background"]
        if b:
            print("%-12s %7d median %.2f  p99 %.2f  max %.2f" % ("%d-%d" % (p["lo"], p["hi"]), b["n"], b["median"], b["p99"], b["max"]))


if __name__ == "__main__":
    main()
