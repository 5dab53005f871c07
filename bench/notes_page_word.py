"""Word export of a three-hour meeting (5,000 transcript lines, 200 summary items, the transcript
included) in the real web view: the whole export (report, paragraphs and the docx packer) against
the docx packer alone on the same paragraphs, built beforehand. Medians of RUNS runs.

The page is ui/dist-bench/bench/notes-word.html (built by scripts/bench with `npm run build:bench`).
LINES and ITEMS change the meeting's size."""
import os

import webview_page


def main():
    webview_page.under_system_python()
    query = "?lines=%s&items=%s&runs=%s" % (os.environ.get("LINES", "5000"), os.environ.get("ITEMS", "200"),
                                            os.environ.get("RUNS", "7"))
    r = webview_page.run_page(webview_page.page_path("notes-word.html"), query)
    print("Word export: %d transcript lines, %d summary items, %d KB file" % (r["lines"], r["items"], r["bytes"] // 1024))
    print("whole export %8.1f ms   floor (docx packer alone) %8.1f ms   ratio %.2f"
          % (r["full"], r["floor"], r["full"] / r["floor"]))
    print("of which: report %.1f ms, paragraphs and runs %.1f ms" % (r["report"], r["paragraphs"]))


if __name__ == "__main__":
    main()
