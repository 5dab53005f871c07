import { useEffect, useRef, useState } from "react";
import { bridge } from "../shell/bridge";
import type { TranslationStyle } from "../shell/records";
import { SettingsGroup, SettingsRow } from "../lib/SettingsGroup";

export const TRANSLATION_STYLES = [
  { key: "natural", label: "Tự nhiên", hint: "Câu tiếng Việt gọn, dễ nghe khi lồng tiếng." },
  {
    key: "terms",
    label: "Giữ thuật ngữ",
    hint: "Giữ nguyên tiếng Anh thuật ngữ, tên công nghệ và sản phẩm: deploy, model, API… Hợp với video công nghệ, khóa học.",
  },
  { key: "literal", label: "Sát nghĩa", hint: "Bám câu gốc, ít diễn đạt lại. Hợp khi học ngoại ngữ." },
] as const;

const DEFAULT_NOTE = "Áp dụng cho tiện ích trình duyệt và trang Xem video. Phần đã dịch trước đó giữ cách dịch cũ.";
const SAVED = "Đã lưu. Áp dụng cho phần dịch mới.";

// The note's limit counts characters (code points), as the native side cuts it; the text area's own
// maxLength would count UTF-16 units and stop at 100 emoji.
const NOTE_LIMIT = 200;
const firstCharacters = (text: string, count: number) => {
  const characters = Array.from(text);
  return characters.length > count ? characters.slice(0, count).join("") : text;
};

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export default function TranslationStyleSection() {
  const [record, setRecord] = useState<TranslationStyle | null>(null);
  const [text, setText] = useState("");
  const [status, setStatus] = useState("");
  const editing = useRef(false);

  useEffect(() => {
    let live = true;
    const receive = (r: TranslationStyle) => {
      if (!live) return;
      setRecord(r);
      if (!editing.current) setText(r.note ?? "");
    };
    bridge.translationStyleGet().then(receive, () => undefined);
    const off = bridge.onTranslationStyleChanged(receive);
    off.catch(() => undefined);
    return () => {
      live = false;
      off.then((f) => f(), () => undefined);
    };
  }, []);

  if (!record) return null;

  const save = (next: TranslationStyle) => {
    setStatus("");
    bridge.translationStyleSet(next).then(
      (saved) => {
        setRecord(saved);
        setText(saved.note ?? "");
        setStatus(SAVED);
      },
      (error) => setStatus(errorText(error)),
    );
  };

  const current = TRANSLATION_STYLES.find((s) => s.key === record.style) ?? TRANSLATION_STYLES[0];

  return (
    <SettingsGroup title="Dịch video" note={status || DEFAULT_NOTE}>
      <SettingsRow
        label="Cách dịch"
        hint={current.hint}
        control={
          <div className="segmented" role="group" aria-label="Cách dịch">
            {TRANSLATION_STYLES.map((s) => (
              <button
                key={s.key}
                type="button"
                aria-pressed={s.key === current.key}
                className={s.key === current.key ? "selected" : undefined}
                onClick={() => save({ ...record, style: s.key })}
              >
                {s.label}
              </button>
            ))}
          </div>
        }
      />
      <SettingsRow
        stacked
        label="Dặn thêm khi dịch"
        hint="Ví dụ: Cặp chính xưng anh – em. Giữ tên nhân vật tiếng Nhật. Honta → Honda."
        control={
          <textarea
            className="settings-textarea"
            aria-label="Dặn thêm khi dịch"
            rows={2}
            placeholder="Không bắt buộc"
            value={text}
            onFocus={() => (editing.current = true)}
            onChange={(e) => setText(firstCharacters(e.target.value, NOTE_LIMIT))}
            onBlur={() => {
              editing.current = false;
              if (text.trim() !== (record.note ?? "")) save({ ...record, note: text });
            }}
          />
        }
      />
    </SettingsGroup>
  );
}
