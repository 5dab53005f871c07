"""Runs one benchmark page of ui/dist-bench in a WebKitGTK 4.1 view under Xvfb and returns the
JSON the page reports through its "bench" script message handler: "progress" messages are handed
to `on_progress`, the first other message ends the run."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def page_path(name):
    return os.path.join(ROOT, "ui", "dist-bench", "bench", name)


def under_system_python():
    """The WebKitGTK view comes from Debian's python3-gi, which belongs to the system interpreter."""
    try:
        import gi  # noqa: F401
    except ImportError:
        if os.path.realpath(sys.executable) != os.path.realpath(harness.SYSTEM_PYTHON):
            harness.require_modules(harness.SYSTEM_PYTHON, ["gi"], "python3-gi")
            os.execv(harness.SYSTEM_PYTHON, [harness.SYSTEM_PYTHON] + sys.argv)
        raise


def run_page(page, query="", silence_deadline=300, on_progress=None):
    if not os.path.exists(page):
        raise SystemExit("%s is missing: build it with `cd ui && npm run build:bench`" % page)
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
                if on_progress:
                    on_progress(data)
            else:
                finish(data)

        def watchdog():
            if time.monotonic() - state["heard"] > silence_deadline:
                finish({"event": "error", "error": "no word from the page for %d s" % silence_deadline})
                return False
            return True

        def on_failed(_view, _event, uri, error):
            finish({"event": "error", "error": "could not load %s: %s" % (uri, error.message)})
            return True

        manager = WebKit2.UserContentManager()
        manager.connect("script-message-received::bench", on_message)
        manager.register_script_message_handler("bench")
        view = WebKit2.WebView.new_with_user_content_manager(manager)
        # The bundle's module scripts are files beside the page.
        view.get_settings().set_allow_file_access_from_file_urls(True)
        view.connect("load-failed", on_failed)
        window = Gtk.Window()
        window.set_default_size(1280, 800)
        window.add(view)
        window.show_all()
        view.load_uri("file://%s%s" % (page, query))
        GLib.timeout_add_seconds(5, watchdog)
        Gtk.main()
        window.destroy()
        result = state["result"]
        if result.get("event") != "result":
            raise SystemExit("the page failed: %s" % result.get("error"))
        return result
    finally:
        display.close()
