// The structured meeting summary, section by section: each item with its evidence button, and each
// section editable in place when the page allows it. Summaries from other devices or older versions
// may lack members or carry odd ones; what can be shown is shown, and nothing changes until edited.
import { Pencil } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { MeetingSummary } from "../../lib/note-record";
import "./documents.css";

export interface SummaryViewProps {
  summary: MeetingSummary;
  showEvidence?: boolean;
  editable?: boolean;
  onChange?(summary: MeetingSummary): void;
  onEvidence?(ids: string[]): void;
  /** The label of an evidence button, from the first cited segment's id. */
  evidenceLabel?(id: string): string | undefined;
}

type ListKey = "keyPoints" | "decisions" | "tentativeDecisions" | "unresolvedTopics" | "actionItems" | "openQuestions" | "deferred";
type SectionKey = "tldr" | ListKey;

const SECTIONS: ReadonlyArray<{ key: SectionKey; title: string }> = [
  { key: "tldr", title: "Tóm tắt nhanh" },
  { key: "keyPoints", title: "Ý chính" },
  { key: "decisions", title: "Quyết định" },
  { key: "tentativeDecisions", title: "Quyết định dự kiến" },
  { key: "unresolvedTopics", title: "Vấn đề chưa chốt" },
  { key: "actionItems", title: "Việc cần làm" },
  { key: "openQuestions", title: "Câu hỏi mở" },
  { key: "deferred", title: "Tạm hoãn" },
];

const NO_FINAL_DECISION = "No final decision";

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const blank = (value: unknown) => str(value).trim() === "";
type Item = Record<string, unknown>;

function itemsOf(summary: MeetingSummary, key: ListKey): Item[] {
  const value = (summary as unknown as Record<string, unknown>)[key];
  return Array.isArray(value) ? value.filter((v): v is Item => !!v && typeof v === "object") : [];
}

const evidenceOf = (item: Item): string[] =>
  Array.isArray(item.evidenceIds) ? item.evidenceIds.filter((id): id is string => typeof id === "string" && id !== "") : [];

const joined = (parts: unknown[]) => parts.map(str).map((p) => p.trim()).filter((p) => p !== "").join(" → ");

function itemLines(key: ListKey, item: Item): string[] {
  switch (key) {
    case "unresolvedTopics": {
      const options = Array.isArray(item.options) ? item.options.map(str).filter((o) => o.trim() !== "") : [];
      const status = str(item.status).trim();
      return [
        str(item.topic).trim() || str(item.text).trim(),
        options.length ? `Lựa chọn: ${options.join(", ")}` : "",
        status === NO_FINAL_DECISION ? "Chưa có quyết định cuối cùng" : status,
      ].filter((l) => l !== "");
    }
    case "actionItems":
      return [joined([item.owner, item.task, item.deadline])].filter((l) => l !== "");
    case "deferred":
      return [joined([item.text, item.target])].filter((l) => l !== "");
    default:
      return [str(item.text).trim()].filter((l) => l !== "");
  }
}

// What one item's editing holds: the texts of its boxes.
type Draft = Record<string, string>;

function draftOf(key: ListKey, item: Item): Draft {
  if (key === "actionItems") return { owner: str(item.owner), task: str(item.task), deadline: str(item.deadline) };
  if (key === "unresolvedTopics") {
    const options = Array.isArray(item.options) ? item.options.map(str) : [];
    return { topic: str(item.topic) || str(item.text), options: options.join(", ") };
  }
  return { text: str(item.text) };
}

/** The items after editing: texts trimmed, emptied items gone, ids and evidence kept. */
function edited(key: ListKey, items: Item[], drafts: Draft[]): Item[] {
  const out: Item[] = [];
  items.forEach((item, i) => {
    const d = drafts[i];
    if (key === "actionItems") {
      const task = d.task.trim();
      if (task === "") return;
      const owner = d.owner.trim();
      const deadline = d.deadline.trim();
      out.push({ ...item, owner: owner || null, task, deadline: deadline || null });
    } else if (key === "unresolvedTopics") {
      const topic = d.topic.trim();
      if (topic === "") return;
      const options = d.options.split(",").map((o) => o.trim()).filter((o) => o !== "");
      out.push({ ...item, topic, text: topic, options });
    } else {
      const text = d.text.trim();
      if (text !== "") out.push({ ...item, text });
    }
  });
  return out;
}

function GrowingBox({ value, onChange, label, autoFocus }: { value: string; onChange(v: string): void; label: string; autoFocus?: boolean }) {
  const box = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    if (el.scrollHeight > 0) el.style.height = `${el.scrollHeight}px`;
  }, [value]);
  return (
    <textarea
      ref={box}
      className="summary-edit-box"
      rows={1}
      aria-label={label}
      placeholder={label}
      value={value}
      autoFocus={autoFocus}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

type Editing = { key: "tldr"; tldr: string } | { key: ListKey; drafts: Draft[] };

export default function SummaryView({ summary, showEvidence = true, editable = false, onChange, onEvidence, evidenceLabel }: SummaryViewProps) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const sectionRef = useRef<HTMLElement | null>(null);
  // The latest editing and summary, for the press that ends it.
  const latest = useRef({ editing, summary, onChange });
  latest.current = { editing, summary, onChange };

  const finish = () => {
    const { editing: e, summary: s, onChange: change } = latest.current;
    setEditing(null);
    if (!e || !change) return;
    let next: MeetingSummary;
    if (e.key === "tldr") next = { ...s, tldr: e.tldr.trim() };
    else next = { ...s, [e.key]: edited(e.key, itemsOf(s, e.key), e.drafts) } as MeetingSummary;
    if (JSON.stringify(next) !== JSON.stringify(s)) change(next);
  };

  useEffect(() => {
    if (!editing) return;
    const press = (event: Event) => {
      const section = sectionRef.current;
      if (section && event.target instanceof Node && section.contains(event.target)) return;
      finish();
    };
    document.addEventListener("mousedown", press, true);
    return () => document.removeEventListener("mousedown", press, true);
    // Listening while a section is edited; `finish` reads the latest state itself.
  }, [editing !== null]);

  const start = (key: SectionKey) => {
    if (key === "tldr") setEditing({ key, tldr: str(summary.tldr) });
    else setEditing({ key, drafts: itemsOf(summary, key).map((item) => draftOf(key, item)) });
  };

  const evidenceShown = showEvidence && !!onEvidence;
  const evidenceButton = (item: Item): ReactNode => {
    const ids = evidenceOf(item);
    if (!evidenceShown || ids.length === 0) return null;
    const label = (evidenceLabel?.(ids[0]) || "Xem timestamp") + (ids.length > 1 ? ` +${ids.length - 1}` : "");
    return (
      <button type="button" className="summary-evidence" title="Mở đoạn transcript làm bằng chứng" onClick={() => onEvidence?.(ids)}>
        {label}
      </button>
    );
  };

  const setDraft = (index: number, field: string, value: string) =>
    setEditing((e) => {
      if (!e || e.key === "tldr") return e;
      const drafts = e.drafts.map((d, i) => (i === index ? { ...d, [field]: value } : d));
      return { ...e, drafts };
    });

  const sections = SECTIONS.map(({ key, title }) => {
    const isEditing = editing?.key === key;
    const items = key === "tldr" ? [] : itemsOf(summary, key);
    if (key === "tldr" ? blank(summary.tldr) : items.length === 0) return null;
    let body: ReactNode;
    if (isEditing && editing.key === "tldr") {
      body = <GrowingBox label={title} value={editing.tldr} autoFocus onChange={(tldr) => setEditing({ key: "tldr", tldr })} />;
    } else if (isEditing && editing.key !== "tldr") {
      body = (
        <ul className="summary-items editing">
          {editing.drafts.map((d, i) => (
            <li key={str(items[i]?.id) || i}>
              {key === "actionItems" ? (
                <div className="summary-edit-action">
                  <GrowingBox label="Người phụ trách" value={d.owner} onChange={(v) => setDraft(i, "owner", v)} />
                  <GrowingBox label="Việc cần làm" value={d.task} autoFocus={i === 0} onChange={(v) => setDraft(i, "task", v)} />
                  <GrowingBox label="Hạn hoàn thành" value={d.deadline} onChange={(v) => setDraft(i, "deadline", v)} />
                </div>
              ) : key === "unresolvedTopics" ? (
                <div className="summary-edit-topic">
                  <GrowingBox label="Vấn đề" value={d.topic} autoFocus={i === 0} onChange={(v) => setDraft(i, "topic", v)} />
                  <GrowingBox label="Các lựa chọn, cách nhau bằng dấu phẩy" value={d.options} onChange={(v) => setDraft(i, "options", v)} />
                </div>
              ) : (
                <GrowingBox label={title} value={d.text} autoFocus={i === 0} onChange={(v) => setDraft(i, "text", v)} />
              )}
            </li>
          ))}
        </ul>
      );
    } else if (key === "tldr") {
      body = <p className="summary-tldr">{str(summary.tldr).trim()}</p>;
    } else {
      body = (
        <ul className="summary-items">
          {items.map((item, i) => {
            const lines = itemLines(key, item);
            return (
              <li key={str(item.id) || i}>
                <span className="summary-item-text">
                  {lines.map((line, n) => (
                    <span key={n} className={n === 0 ? "summary-line" : "summary-line sub"}>
                      {line}
                    </span>
                  ))}
                </span>
                {evidenceButton(item)}
              </li>
            );
          })}
        </ul>
      );
    }
    return (
      <section key={key} className={`summary-section summary-${key}`} ref={isEditing ? sectionRef : undefined} aria-label={title}>
        <header className="summary-section-head">
          <h3>{title}</h3>
          {editable && onChange && !isEditing && (
            <button
              type="button"
              className="summary-edit"
              aria-label={`Chỉnh sửa ${title.toLocaleLowerCase("vi")}`}
              title={`Chỉnh sửa ${title.toLocaleLowerCase("vi")}`}
              onClick={() => start(key)}
            >
              <Pencil size={13} />
            </button>
          )}
        </header>
        {body}
      </section>
    );
  });

  return <div className="summary-view">{sections}</div>;
}
