// The finished transcript under the job, before and after the note is saved: the lines with their
// times and translations, the summary once there is one, and the document while it is written.
import { useMemo, useState } from "react";
import { kindLabel, MarkdownView, SummaryView } from "../ai";
import type { Note } from "../lib/note-record";
import { lineTranslations } from "../notes";
import type { FileJobPageModel, FileJobView } from "./page-model";

/** Lines rendered at first, and added by each "Hiện thêm": a five-hour file has thousands. */
const PAGE_LINES = 300;

const two = (n: number) => String(n).padStart(2, "0");

/** "4:05" or "1:02:09" from the start of the recording. */
export function offsetText(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

interface Props {
  job: FileJobView;
  note: Note | undefined;
  model: FileJobPageModel;
  /** The kind of the document written or being written from the note, if any. */
  documentKind: string | null;
}

type TabKey = "transcript" | "summary" | "document";

export default function FileJobPreview({ job, note, model, documentKind }: Props) {
  const preview = job.preview!;
  const summaryText = typeof note?.summary === "string" ? note.summary.trim() : "";
  const status = job.noteId ? model.noteDocuments.statuses[job.noteId] : undefined;
  const writing = job.phase === "writing" || (!!status && status.error === undefined);
  const written = job.written && Array.isArray(note?.documents) && note.documents.length > 0 ? note.documents[0] : null;
  const tabs: { key: TabKey; label: string }[] = [{ key: "transcript", label: `Bản ghi · ${preview.segments.length} câu` }];
  if (summaryText !== "") tabs.push({ key: "summary", label: "Tóm tắt" });
  if (documentKind !== null && (writing || written)) tabs.push({ key: "document", label: kindLabel(documentKind) });
  // The newest tab is shown whenever one is added; a choice holds until then.
  const [choice, setChoice] = useState<{ key: TabKey; count: number } | null>(null);
  const shown = choice && choice.count === tabs.length && tabs.some((t) => t.key === choice.key) ? choice.key : tabs[tabs.length - 1].key;

  return (
    <section className="file-card glass-card file-preview">
      <div className="file-tabs" role="tablist" aria-label="Kết quả">
        {tabs.map((t) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            aria-selected={t.key === shown}
            className={t.key === shown ? "file-tab selected" : "file-tab"}
            onClick={() => setChoice({ key: t.key, count: tabs.length })}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="file-tab-body" role="tabpanel">
        {shown === "transcript" && <PreviewLines preview={preview} />}
        {shown === "summary" &&
          (note?.structuredSummary ? <SummaryView summary={note.structuredSummary} /> : <p className="file-summary-text">{summaryText}</p>)}
        {shown === "document" && <DocumentTab markdown={written?.markdown ?? null} progress={status?.progress} />}
      </div>
    </section>
  );
}

function DocumentTab({ markdown, progress }: { markdown: string | null; progress: FileJobViewProgress }) {
  if (typeof markdown === "string") return <MarkdownView markdown={markdown} className="file-document" />;
  if (progress?.stage === "writing" && progress.text.trim() !== "") return <MarkdownView markdown={progress.text} streaming className="file-document" />;
  const doing = progress?.stage === "reading" ? `đọc bản ghi ${progress.done}/${progress.total} phần` : "chuẩn bị viết";
  return (
    <div className="file-document-wait">
      <p className="file-state-line">{`AI đang ${doing}…`}</p>
      <p className="file-hint">Bài viết sẽ hiện ở đây ngay khi AI bắt đầu viết.</p>
    </div>
  );
}

type FileJobViewProgress = FileJobPageModel["noteDocuments"]["statuses"][string]["progress"];

function PreviewLines({ preview }: { preview: NonNullable<FileJobView["preview"]> }) {
  const [limit, setLimit] = useState(PAGE_LINES);
  const { segments, translations, createdAt } = preview;
  const translated = useMemo(
    () =>
      lineTranslations({
        transcriptSegments: segments,
        translations: translations.map((t) => ({ entryIds: t.entryIds, text: t.translatedText })),
      } as Note),
    [segments, translations],
  );
  const created = Date.parse(createdAt);
  const first = segments.length > 0 ? segments[0].startedAt : 0;
  const base = Number.isNaN(created) ? first : Math.min(created / 1000, first);
  return (
    <>
      <ol className="file-lines">
        {segments.slice(0, limit).map((s) => {
          const translation = translated.get(s.id);
          return (
            <li key={s.id} className="file-line">
              <span className="file-line-meta">
                <span className="file-line-time">{offsetText(s.startedAt - base)}</span>
                {typeof s.speaker === "string" && s.speaker !== "" && <span className="file-line-speaker">{s.speaker}</span>}
              </span>
              <span className="file-line-text">{s.cleanText}</span>
              {translation && <span className="file-line-translation">{translation}</span>}
            </li>
          );
        })}
      </ol>
      {segments.length > limit && (
        <button type="button" className="pill-btn file-more" onClick={() => setLimit((l) => l + PAGE_LINES)}>
          {`Hiện thêm (${segments.length - limit} câu)`}
        </button>
      )}
    </>
  );
}
