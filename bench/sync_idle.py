"""The note sync engine's passes in the real web view: 1,000 synced notes of about 20 KB each. The
first pass fingerprints and pushes every note, against JSON.stringify of the same records as the
floor; later passes find nothing changed and must stay under 10 ms.

The page is ui/dist-bench/bench/sync-idle.html (built by scripts/bench with `npm run build:bench`).
NOTES changes the number of notes."""
import os

import webview_page


def main():
    webview_page.under_system_python()
    notes = int(os.environ.get("NOTES", "1000"))
    r = webview_page.run_page(webview_page.page_path("sync-idle.html"), "?notes=%d" % notes)
    print("%d synced notes, %.1f MB of records" % (r["notes"], r["megabytes"]))
    print("first pass %8.1f ms   floor (JSON.stringify) %8.1f ms   ratio %.2f"
          % (r["first"], r["floor"], r["first"] / r["floor"]))
    print("idle pass  median %.1f ms   max %.1f ms" % (r["idleMedian"], r["idleMax"]))


if __name__ == "__main__":
    main()
