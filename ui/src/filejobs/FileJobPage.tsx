// The file and link page: pick a recording or paste a link, choose the language and what to make of
// it, then follow the job from upload to the saved note, with the transcript, summary and document
// shown as they arrive and the transcript and subtitles offered for download.
import { FileAudio, Link2, Upload } from "lucide-react";
import { useState, type FormEvent } from "react";
import type { Note } from "../lib/note-record";
import FileJobPreview from "./FileJobPreview";
import { DownloadButton, SubtitleButtons } from "./FileJobDownloads";
import { kindLabel } from "../ai";
import type { FileJobPageModel, FileJobView, LanguageChoice } from "./page-model";
import { PURPOSES, purposeLabel, purposeMatches, purposeValid, type Purpose } from "./purpose";
import { balanceMinutes, chargedMinutes, costMinutes, durationText, finite, linkHost, linkLooksValid, shownName, sizeText, tooLong } from "./texts";
import "./file-page.css";

const INTRO =
  "Chọn file ghi âm, video cuộc họp, hoặc dán link video. Quorvane chép lời, phân biệt người nói, dịch sang tiếng Việt và tóm tắt thành ghi chú, rẻ hơn ghi trực tiếp.";
const INSTRUCTION_MAX = 2000;

const LANGUAGES: ReadonlyArray<{ value: LanguageChoice; label: string }> = [
  { value: "auto", label: "Tự động nhận diện → Tiếng Việt" },
  { value: "vi", label: "Tiếng Việt" },
  { value: "en", label: "Tiếng Anh → Tiếng Việt" },
  { value: "zh", label: "Tiếng Trung → Tiếng Việt" },
];

const JOB_PHASES = new Set(["uploading", "processing", "summarizing"]);

// The link being typed outlives a switch to another page and back.
const remembered = { typed: "" };

export interface FileJobPageProps {
  model: FileJobPageModel;
  /** Shows a saved note on the notes page. */
  openNote(id: string): void;
}

export default function FileJobPage({ model, openNote }: FileJobPageProps) {
  const job = model.fileJob;
  return (
    <div className="page-scroll">
      <div className="page-wrap file-page">
        <header className="page-header">
          <span className="eyebrow">RECORDING TO NOTES</span>
          <h1>Dịch file hoặc link</h1>
          <p className="page-subtitle">{INTRO}</p>
        </header>
        {job && <FileJobBody job={job} model={model} openNote={openNote} />}
      </div>
    </div>
  );
}

function FileJobBody({ job, model, openNote }: { job: FileJobView; model: FileJobPageModel; openNote(id: string): void }) {
  const note = job.noteId ? model.notes.find((n) => n.id === job.noteId) : undefined;
  const status = job.noteId ? model.noteDocuments.statuses[job.noteId] : undefined;
  const documentKind = status?.options.kind ?? (job.written ? writtenKind(note) : null) ?? null;
  return (
    <>
      {!job.file && job.phase !== "fetching" && <StartForm job={job} />}
      {job.phase === "fetching" && <Fetching job={job} />}
      {job.file && job.phase !== "fetching" && <FileCard job={job} />}
      {(job.phase === "picked" || job.phase === "error") && job.file && <Options job={job} balanceSeconds={model.account?.balanceSeconds} />}
      {JOB_PHASES.has(job.phase) && <Running job={job} />}
      {job.phase === "writing" && (
        <section className="file-card glass-card file-state" aria-live="polite">
          <p className="file-state-line">{`Đã lưu bản ghi · AI đang viết ${kindLabel(documentKind ?? job.followUp.kind).toLowerCase()}…`}</p>
          <p className="file-hint">Xem bản ghi và tóm tắt ngay bên dưới trong lúc chờ.</p>
        </section>
      )}
      {job.phase === "done" && <Done job={job} note={note} model={model} openNote={openNote} />}
      {job.preview && <FileJobPreview job={job} note={note} model={model} documentKind={documentKind} />}
    </>
  );
}

const writtenKind = (note: Note | undefined): string | null =>
  Array.isArray(note?.documents) && note.documents.length > 0 && typeof note.documents[0].kind === "string" ? note.documents[0].kind : null;


// ---- no file yet: the file button, the link form and the purpose

function StartForm({ job }: { job: FileJobView }) {
  const [link, setLink] = useState(remembered.typed);
  const trimmed = link.trim();
  const ready = linkLooksValid(trimmed) && purposeValid(job.followUp);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    void job.fetchLink(trimmed);
  };
  return (
    <section className="file-card glass-card file-start">
      <button type="button" className="file-pick" onClick={() => void job.pick()}>
        <span className="file-pick-icon" aria-hidden="true">
          <Upload size={22} />
        </span>
        <span className="file-pick-label">Chọn file ghi âm</span>
        <span className="file-pick-hint">MP3, M4A, WAV, MP4, MOV… · tối đa 500 MB và 5 giờ</span>
      </button>
      <p className="file-or">hoặc dán link</p>
      <form className="file-link-form" onSubmit={submit}>
        <span className="file-link-field">
          <Link2 size={16} aria-hidden="true" />
          <input
            type="text"
            aria-label="Link"
            placeholder="Link YouTube, bài giảng, podcast hoặc file âm thanh…"
            value={link}
            spellCheck={false}
            onChange={(e) => {
              remembered.typed = e.target.value;
              setLink(e.target.value);
            }}
          />
        </span>
        <button type="submit" className="pill-btn primary" disabled={!ready}>
          Bắt đầu
        </button>
      </form>
      {job.phase === "error" && job.error && (
        <p className="file-error" role="alert">
          {job.error}
        </p>
      )}
      <PurposeChoice job={job} />
    </section>
  );
}

function PurposeChoice({ job }: { job: FileJobView }) {
  const chosen = job.followUp;
  const choose = (p: Purpose) => job.setFollowUp({ ...p, instruction: p.kind !== null ? chosen.instruction : "" });
  return (
    <div className="file-purpose">
      <span className="field-label">Mục đích</span>
      <div className="file-chips" role="group" aria-label="Mục đích">
        {PURPOSES.map((p) => {
          const on = purposeMatches(chosen, p.purpose);
          return (
            <button key={p.label} type="button" className={on ? "file-chip selected" : "file-chip"} aria-pressed={on} onClick={() => choose(p.purpose)}>
              {p.label}
            </button>
          );
        })}
      </div>
      {chosen.kind !== null && (
        <textarea
          className="file-instruction"
          aria-label="Yêu cầu cho AI"
          maxLength={INSTRUCTION_MAX}
          rows={2}
          placeholder={
            chosen.kind === "custom"
              ? "Bạn muốn AI làm gì với nội dung này? Ví dụ: liệt kê 10 bài học rút ra kèm ví dụ, viết thành kịch bản video 1 phút…"
              : "Yêu cầu thêm cho AI (không bắt buộc): giọng văn, độ dài, người đọc, phần cần tập trung…"
          }
          value={chosen.instruction}
          onChange={(e) => job.setFollowUp({ ...chosen, instruction: e.target.value.slice(0, INSTRUCTION_MAX) })}
        />
      )}
      {chosen.scriptOnly && <p className="file-hint">Chỉ chép lời và dịch, không tóm tắt. Xong là tải được phụ đề gốc, tiếng Việt hoặc song ngữ.</p>}
    </div>
  );
}

// ---- a link being fetched

function linkProgressLines(progress: FileJobView["linkProgress"]): { title: string; hint: string; percent: number | null } {
  if (progress?.stage === "downloading" && progress.percent > 0)
    return { title: "Đang lấy âm thanh…", hint: `${progress.percent}%`, percent: progress.percent };
  if (progress?.stage === "preparing") {
    const share = progress.percent !== 0 ? ` · ${progress.percent}%` : "";
    return { title: "Đang chuẩn bị cho lần đầu dùng link…", hint: `Chỉ một lần, khoảng 35 MB${share}.`, percent: progress.percent || null };
  }
  return { title: "Đang đọc link…", hint: "Chỉ lấy phần âm thanh, không tải video.", percent: null };
}

function Fetching({ job }: { job: FileJobView }) {
  const link = job.link;
  const lines = linkProgressLines(job.linkProgress);
  return (
    <section className="file-card glass-card file-fetching" aria-live="polite">
      <div className="file-head">
        <span className="file-icon" aria-hidden="true">
          <Link2 size={20} />
        </span>
        <div className="file-head-text">
          <span className="file-name">{link ? linkHost(link) : ""}</span>
          <span className="file-meta">
            {purposeLabel(job.followUp)} · <span className="file-link-text">{link}</span>
          </span>
        </div>
        <button type="button" className="pill-btn" onClick={() => job.cancelLink()}>
          Hủy
        </button>
      </div>
      <p className="file-state-line">{lines.title}</p>
      <p className="file-hint">{lines.hint}</p>
      {lines.percent !== null && <ProgressBar percent={lines.percent} />}
    </section>
  );
}

// ---- the chosen file

function FileCard({ job }: { job: FileJobView }) {
  const file = job.file!;
  const link = typeof file.sourceUrl === "string" && file.sourceUrl !== "" ? file.sourceUrl : null;
  const duration = durationText(file.durationSeconds);
  const locked = JOB_PHASES.has(job.phase) || job.phase === "writing" || job.phase === "done" || job.phase === "fetching";
  return (
    <section className="file-card glass-card file-chosen">
      <div className="file-head">
        <span className="file-icon" aria-hidden="true">
          {link ? <Link2 size={20} /> : <FileAudio size={20} />}
        </span>
        <div className="file-head-text">
          <span className="file-name">{shownName(file)}</span>
          <span className="file-meta">
            {link && <>{linkHost(link)} · </>}
            {sizeText(file.size)}
            {duration === null ? " · chưa đọc được thời lượng" : ` · ${duration}`}
          </span>
        </div>
        {!locked &&
          (link ? (
            <button type="button" className="pill-btn" onClick={() => job.reset()}>
              Đổi link
            </button>
          ) : (
            <button type="button" className="pill-btn" onClick={() => void job.pick()}>
              Đổi file
            </button>
          ))}
      </div>
    </section>
  );
}

function Options({ job, balanceSeconds }: { job: FileJobView; balanceSeconds: number | null | undefined }) {
  const file = job.file!;
  const cost = costMinutes(file.durationSeconds);
  const overLimit = tooLong(file.durationSeconds);
  const balance = finite(balanceSeconds);
  const short = !overLimit && cost !== null && balance !== null && balance / 60 < cost;
  return (
    <section className="file-card glass-card file-options">
      <div className="file-option">
        <span className="field-label">NGÔN NGỮ TRONG FILE</span>
        <div className="file-chips" role="group" aria-label="Ngôn ngữ trong file">
          {LANGUAGES.map((l) => (
            <button
              key={l.value}
              type="button"
              className={job.language === l.value ? "file-chip selected" : "file-chip"}
              aria-pressed={job.language === l.value}
              onClick={() => job.setLanguage(l.value)}
            >
              {l.label}
            </button>
          ))}
        </div>
      </div>
      {job.language !== "vi" && (
        <label className="file-translate">
          <input type="checkbox" className="translate-switch" checked={job.translate} onChange={(e) => job.setTranslate(e.target.checked)} />
          <span>
            <span className="file-translate-label">Dịch sang tiếng Việt</span>
            <span className="file-hint">{job.translate ? "Tiếng nước ngoài được dịch theo từng đoạn trong ghi chú." : "Chỉ chép lời gốc, không dịch."}</span>
          </span>
        </label>
      )}
      <PurposeChoice job={job} />
      <div className="file-cost">
        <div className="file-cost-box">
          <span className="field-label">CHI PHÍ ƯỚC TÍNH</span>
          {cost === null ? (
            <>
              <span className="file-cost-value">Tính theo thời lượng thực</span>
              <span className="file-hint">Trừ đúng thời lượng sau khi xử lý</span>
            </>
          ) : (
            <>
              <span className="file-cost-value">{`~${cost} phút`}</span>
              <span className="file-hint">{`Bằng ${cost} phút ghi âm`}</span>
            </>
          )}
        </div>
        {balance !== null && (
          <div className="file-cost-box">
            <span className="field-label">SỐ DƯ</span>
            <span className="file-cost-value">{`${balanceMinutes(balance)} phút`}</span>
          </div>
        )}
      </div>
      {overLimit && <p className="file-warning">File dài hơn 5 giờ. Hãy cắt nhỏ rồi thử lại.</p>}
      {short && <p className="file-warning">Số dư chưa đủ cho file này.</p>}
      {job.phase === "error" && job.error && (
        <p className="file-error" role="alert">
          {job.error}
        </p>
      )}
      <div className="file-actions">
        <button type="button" className="pill-btn primary file-go" disabled={overLimit || !purposeValid(job.followUp)} onClick={() => void job.start()}>
          {job.phase === "error" ? "Thử lại" : "Bắt đầu dịch"}
        </button>
      </div>
    </section>
  );
}

// ---- a job on its way

function ProgressBar({ percent }: { percent: number }) {
  const shown = Math.max(0, Math.min(100, Math.round(percent)));
  return (
    <div className="file-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={shown}>
      <span style={{ width: `${shown}%` }} />
    </div>
  );
}

function Running({ job }: { job: FileJobView }) {
  const title =
    job.phase === "uploading"
      ? "Đang gửi file…"
      : job.phase === "processing"
        ? "Đang chép lời và dịch…"
        : job.followUp.scriptOnly
          ? "Đã có bản ghi · đang lưu…"
          : "Đã có bản ghi · đang tóm tắt…";
  return (
    <section className="file-card glass-card file-state" aria-live="polite">
      <div className="file-state-head">
        <span className="file-spinner" aria-hidden="true" />
        <p className="file-state-line">
          {title}
          {job.phase === "uploading" && <span className="file-percent">{` ${job.progress}%`}</span>}
        </p>
        {job.phase !== "summarizing" && (
          <button type="button" className="pill-btn" onClick={() => job.cancel()}>
            Hủy
          </button>
        )}
      </div>
      {job.phase === "uploading" && <ProgressBar percent={job.progress} />}
      <p className="file-hint">Thường xong nhanh hơn nhiều so với thời lượng file. Bạn có thể chuyển sang tab khác.</p>
      {job.phase !== "uploading" && <p className="file-hint">Nếu đóng app, Quorvane sẽ tiếp tục khi mở lại.</p>}
    </section>
  );
}

// ---- the saved note

function Done({ job, note, model, openNote }: { job: FileJobView; note: Note | undefined; model: FileJobPageModel; openNote(id: string): void }) {
  const summaryText = typeof note?.summary === "string" ? note.summary.trim() : "";
  const written = job.written ? writtenKind(note) : null;
  const status = job.noteId ? model.noteDocuments.statuses[job.noteId] : undefined;
  const charged = chargedMinutes(job.charged);
  const line = written !== null ? `Đã lưu ghi chú và ${kindLabel(written).toLowerCase()}` : summaryText === "" ? "Đã có bản ghi · tải phụ đề bên dưới" : "Đã lưu thành ghi chú";
  return (
    <section className="file-card glass-card file-state file-done" aria-live="polite">
      <p className="file-state-line file-done-line">{line}</p>
      {charged !== null && <p className="file-hint">{`Đã trừ ${charged} phút`}</p>}
      {status?.error && <p className="file-error">{`AI chưa viết xong tài liệu: ${status.error} Mở ghi chú để thử lại.`}</p>}
      {note && summaryText === "" && <SubtitleButtons job={job} note={note} />}
      <div className="file-actions">
        <button type="button" className="pill-btn" onClick={() => job.reset()}>
          Dịch file khác
        </button>
        {note && <DownloadButton job={job} note={note} />}
        {job.noteId && (
          <button type="button" className="pill-btn primary" onClick={() => openNote(job.noteId!)}>
            Mở ghi chú
          </button>
        )}
      </div>
    </section>
  );
}
