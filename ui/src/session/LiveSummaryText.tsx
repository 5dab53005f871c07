// The running meeting summary, a plain text whose blocks may start with one of the summary headings.
import { memo } from "react";

export const SUMMARY_HEADINGS: readonly string[] = [
  "TÓM TẮT NHANH",
  "Ý CHÍNH",
  "QUYẾT ĐỊNH",
  "QUYẾT ĐỊNH TẠM THỜI",
  "VẤN ĐỀ CHƯA CHỐT",
  "VIỆC CẦN LÀM",
  "CÂU HỎI MỞ",
  "NỘI DUNG TẠM HOÃN",
];

type SummaryBlock = { heading: string; body: string } | { text: string };

export function summaryBlocks(text: string): SummaryBlock[] {
  return text
    .split(/\n{2,}/)
    .filter((block) => block.trim() !== "")
    .map((block) => {
      const [first, ...rest] = block.split("\n");
      const heading = first.trim();
      return SUMMARY_HEADINGS.includes(heading) ? { heading, body: rest.join("\n") } : { text: block };
    });
}

function LiveSummaryText({ text }: { text: string }) {
  return (
    <div className="live-summary-text">
      {summaryBlocks(text).map((block, i) =>
        "heading" in block ? (
          <section key={i} className="live-summary-section">
            <h4>{block.heading}</h4>
            {block.body.trim() !== "" && <p>{block.body}</p>}
          </section>
        ) : (
          <p key={i}>{block.text}</p>
        ),
      )}
    </div>
  );
}

export default memo(LiveSummaryText);
