"""A search keystroke on the notes page over 1,000 notes of about 20 MB in the real web view: the
list step (scope, cached folded texts, newest first) against includes() over texts folded
beforehand. Medians over RUNS keystrokes; the first keystroke, which folds every note once, apart.

The page is ui/dist-bench/bench/notes-search.html (built by scripts/bench with `npm run build:bench`).
NOTES changes the number of notes."""
import os

import webview_page


def main():
    webview_page.under_system_python()
    query = "?notes=%s&runs=%s" % (os.environ.get("NOTES", "1000"), os.environ.get("RUNS", "15"))
    r = webview_page.run_page(webview_page.page_path("notes-search.html"), query)
    if r.get("event") == "error":
        raise SystemExit("the page failed: %s" % r.get("error"))
    print("Notes search: %d notes, %.1f MB of records" % (r["notes"], r["megabytes"]))
    print("first keystroke (folds every note) %8.1f ms" % r["first"])
    print("keystroke %8.2f ms   floor (includes over folded texts) %8.2f ms   ratio %.2f"
          % (r["full"], r["floor"], r["full"] / r["floor"]))


if __name__ == "__main__":
    main()
