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

import webview_page

UTTERANCES = int(os.environ.get("UTTERANCES", "3000"))
# The page reports progress every 2,000 messages; this long without a word is a hang.
SILENCE_DEADLINE = 300


def progress(data):
    print("  %-5s %6d / %d messages, %d entries" % (data["phase"], data["done"], data["total"], data["entries"]),
          file=sys.stderr, flush=True)


def replay():
    """Runs the page to its end; its result message, decoded."""
    return webview_page.run_page(webview_page.page_path("session-replay.html"), "?utterances=%d" % UTTERANCES,
                                 SILENCE_DEADLINE, progress)


def cell(f, key):
    return "%8.2f" % f[key] if f else "%8s" % "-"


def main():
    webview_page.under_system_python()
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
