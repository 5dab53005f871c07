"""The AI commands through the real window, signed in against the backend stand-in: a meeting
summary, a title, a note chat and a written document. Progress items arrive before the result, and
records reach the page with their members in declaration order."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import MeetingTestCase  # noqa: E402

CALLS = r"""
const done = arguments[arguments.length - 1];
const q = window.__QUORVANE__;
const segments = [1, 2, 3].map((n) => ({
  id: "seg-" + n, timestamp: "2026-12-17T09:0" + n + ":00.000Z", startedAt: 1797498000 + 60 * n,
  audioSource: "microphone", rawText: "Câu " + n, cleanText: "Chúng ta bàn ngân sách phần " + n, speaker: "Lan" }));
async function call(name, args, progress) {
  const seen = [];
  if (progress) {
    const channel = new q.Channel();
    channel.onmessage = (item) => seen.push({ item, keys: Object.keys(item) });
    args = { ...args, onProgress: channel };
  }
  try {
    const result = await q.invoke(name, args);
    // The members' order as the page holds it (the driver's own serialisation does not keep it).
    seen.push({ result, keys: result && typeof result === "object" ? Object.keys(result) : null });
  } catch (e) {
    seen.push({ error: String(e) });
  }
  return seen;
}
(async () => {
  const out = {};
  out.summary = await call("summarize_segments", { segments, previousSummary: null, source: null });
  out.title = await call("suggest_title", { transcript: segments.map((s) => s.cleanText).join("\n") });
  out.chat = await call("ask_note", { request: { title: "Họp ngân sách", summary: "", transcript: "", segments,
                                                 history: [], question: "Họ đã chốt gì?" } }, true);
  out.writer = await call("write_document", { request: { title: "Họp ngân sách", lines: segments.map((s) => s.cleanText),
                                                         kind: "meeting", length: "short", instruction: "" } }, true);
  out.refused = await call("ask_note", { request: { title: 5 } }, true);
  done(out);
})();
"""


class AiCommands(MeetingTestCase):
    def standins_script(self):
        # Each AI feature answers with a recorded answer.
        return {**super().standins_script(), "ai_answers": {
            "summary": "summary_plain", "title": "title_plain", "note_chat": "chat_stream", "writer": "writer_stream"}}

    def test_the_four_commands_through_the_page(self):
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        out = d.execute_async_script(CALLS)

        summary = out["summary"][-1].get("result")
        self.assertIsNotNone(summary, out["summary"])
        self.assertEqual(out["summary"][-1]["keys"], ["title", "tldr", "keyPoints", "decisions", "tentativeDecisions",
                                         "unresolvedTopics", "actionItems", "openQuestions", "deferred"])
        self.assertEqual(summary["title"], "Kế hoạch quý 4")
        cited = {i for item in summary["keyPoints"] + summary["decisions"] for i in item["evidenceIds"]}
        self.assertTrue(cited and cited <= {"seg-1", "seg-2", "seg-3"}, summary)

        self.assertEqual(out["title"], [{"result": "Kế hoạch quý 4", "keys": None}])

        chat = out["chat"]
        self.assertIn("result", chat[-1], chat)
        self.assertTrue(all("item" in step for step in chat[:-1]) and len(chat) > 1, chat)
        answer = chat[-1]["result"]
        self.assertEqual(chat[-1]["keys"], ["answer", "evidenceIds", "followUps", "incomplete"])
        self.assertEqual(chat[-2]["item"], answer)
        self.assertIn("Nhóm chốt ngân sách 2 tỷ", answer["answer"])
        self.assertNotIn("[[", answer["answer"])
        self.assertEqual(answer["evidenceIds"], ["seg-2", "seg-3"])
        self.assertEqual(answer["followUps"], ["Ai duyệt chi?", "Khi nào rà soát?"])

        writer = out["writer"]
        self.assertIn("result", writer[-1], writer)
        document = writer[-1]["result"]
        self.assertEqual(writer[-1]["keys"], ["markdown", "digest", "incomplete"])
        self.assertTrue(document["markdown"].startswith("# Kế hoạch quý 4"), document)
        items = writer[:-1]
        self.assertTrue(items, writer)
        self.assertTrue(all(i["keys"] == ["stage", "done", "total", "text"] for i in items), items)

        refused = out["refused"]
        self.assertEqual(len(refused), 1)
        self.assertIn("error", refused[0])
        self.assertEqual(len([r for r in self.services.records() if "ai_request" in r
                              and r["ai_request"]["feature"] == "note_chat"]), 1, "the refused call reached the backend")


if __name__ == "__main__":
    harness.main()
