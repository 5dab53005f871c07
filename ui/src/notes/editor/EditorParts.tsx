// The editor's controls: the formatting toolbar, the AI menu of whole-summary rewrites, the
// selection bubble of passage rewrites and the status line of a rewrite.
import { useEditorState, type Editor } from "@tiptap/react";
import { Bold, Heading2, List, ListTodo, Redo2, Sparkles, Undo2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { INSTRUCTION_LIMIT, PASSAGE_PRESETS, SUMMARY_PRESETS, type RewritePreset } from "./rewrite";

export type StatusState =
  | { kind: "running"; text: string }
  | { kind: "done"; before: string }
  | { kind: "error"; text: string };

const MENU_CLOSE_MS = 220;

// Buttons act on the editor without taking its focus (and so without ending its selection).
const keepFocus = (event: React.MouseEvent) => event.preventDefault();

function ToolButton(props: { title: string; active?: boolean; disabled?: boolean; onPress(): void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={`summary-tool${props.active ? " active" : ""}`}
      title={props.title}
      aria-label={props.title}
      aria-pressed={props.active}
      disabled={props.disabled}
      onMouseDown={keepFocus}
      onClick={props.onPress}
    >
      {props.children}
    </button>
  );
}

export function EditorToolbar({ editor, disabled }: { editor: Editor; disabled: boolean }) {
  const state = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      heading: e.isActive("heading", { level: 2 }),
      bold: e.isActive("bold"),
      bullets: e.isActive("bulletList"),
      tasks: e.isActive("taskList"),
      canUndo: e.can().undo(),
      canRedo: e.can().redo(),
    }),
  });
  const chain = () => editor.chain().focus();
  return (
    <div className="summary-toolbar" role="toolbar" aria-label="Định dạng">
      <ToolButton title="Tiêu đề · gõ ## rồi dấu cách" active={state.heading} disabled={disabled} onPress={() => chain().toggleHeading({ level: 2 }).run()}>
        <Heading2 size={16} />
      </ToolButton>
      <ToolButton title="In đậm · Ctrl+B" active={state.bold} disabled={disabled} onPress={() => chain().toggleBold().run()}>
        <Bold size={16} />
      </ToolButton>
      <ToolButton title="Danh sách · gõ - rồi dấu cách" active={state.bullets} disabled={disabled} onPress={() => chain().toggleBulletList().run()}>
        <List size={16} />
      </ToolButton>
      <ToolButton title="Việc cần làm · gõ [ ] rồi dấu cách" active={state.tasks} disabled={disabled} onPress={() => chain().toggleTaskList().run()}>
        <ListTodo size={16} />
      </ToolButton>
      <span className="summary-tool-gap" />
      <ToolButton title="Hoàn tác · Ctrl+Z" disabled={disabled || !state.canUndo} onPress={() => chain().undo().run()}>
        <Undo2 size={16} />
      </ToolButton>
      <ToolButton title="Làm lại · Ctrl+Shift+Z" disabled={disabled || !state.canRedo} onPress={() => chain().redo().run()}>
        <Redo2 size={16} />
      </ToolButton>
    </div>
  );
}

function RequestField(props: {
  placeholder: string;
  label: string;
  canSend: boolean;
  onSend(text: string): void;
}) {
  const [text, setText] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const instruction = text.trim();
    if (!props.canSend || instruction === "") return;
    setText("");
    props.onSend(instruction);
  };
  return (
    <form className="summary-ai-request" onSubmit={submit}>
      <input
        type="text"
        value={text}
        maxLength={INSTRUCTION_LIMIT}
        placeholder={props.placeholder}
        aria-label={props.label}
        onChange={(e) => setText(e.target.value)}
      />
      <button type="submit" disabled={!props.canSend || text.trim() === ""} aria-label="Gửi">
        <Sparkles size={14} />
      </button>
    </form>
  );
}

export function AiMenu(props: { editor: Editor; hasLines: boolean; running: boolean; onRewrite(instruction: string): void }) {
  const { editor, hasLines, running, onRewrite } = props;
  const empty = useEditorState({ editor, selector: ({ editor: e }) => e.isEmpty });
  const [hovered, setHovered] = useState(false);
  const [pinned, setPinned] = useState(false);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const open = hovered || pinned;

  useEffect(() => () => {
    if (closing.current !== null) clearTimeout(closing.current);
  }, []);
  useEffect(() => {
    if (!pinned) return;
    const outside = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setPinned(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key === "Escape") setPinned(false);
    };
    document.addEventListener("pointerdown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [pinned]);

  const enter = () => {
    if (closing.current !== null) clearTimeout(closing.current);
    closing.current = null;
    setHovered(true);
  };
  const leave = () => {
    if (closing.current !== null) clearTimeout(closing.current);
    closing.current = setTimeout(() => {
      closing.current = null;
      setHovered(false);
    }, MENU_CLOSE_MS);
  };
  const choose = (instruction: string) => {
    setPinned(false);
    setHovered(false);
    onRewrite(instruction);
  };

  return (
    <div className="summary-ai" ref={box} onMouseEnter={enter} onMouseLeave={leave}>
      <button
        type="button"
        className="summary-ai-button"
        title="Nhờ AI chỉnh bản tóm tắt"
        aria-expanded={open}
        onClick={() => setPinned((p) => !p)}
      >
        <Sparkles size={14} /> AI
      </button>
      {open && (
        <div className="summary-ai-menu" role="menu">
          {SUMMARY_PRESETS.filter((p) => hasLines || !p.transcript).map((preset) => (
            <button
              key={preset.label}
              type="button"
              role="menuitem"
              disabled={running || (empty && !preset.transcript)}
              onClick={() => choose(preset.instruction)}
            >
              {preset.label}
            </button>
          ))}
          <RequestField
            placeholder="Hoặc gõ yêu cầu: thêm phần rủi ro, dịch sang tiếng Anh…"
            label="Yêu cầu AI chỉnh bản tóm tắt"
            canSend={hasLines && !running}
            onSend={choose}
          />
        </div>
      )}
    </div>
  );
}

export function SelectionBubble(props: {
  hasLines: boolean;
  /** A passage rewrite runs. */
  running: boolean;
  /** Any rewrite runs. */
  busy: boolean;
  onRewrite(preset: Pick<RewritePreset, "instruction" | "transcript">): void;
}) {
  if (props.running) return <div className="summary-bubble-running">AI đang viết lại đoạn này…</div>;
  return (
    <div className="summary-bubble-body">
      <div className="summary-bubble-presets">
        {PASSAGE_PRESETS.filter((p) => props.hasLines || !p.transcript).map((preset) => (
          <button key={preset.label} type="button" disabled={props.busy} onMouseDown={keepFocus} onClick={() => props.onRewrite(preset)}>
            {preset.label}
          </button>
        ))}
      </div>
      <RequestField
        placeholder="Yêu cầu khác cho đoạn này…"
        label="Yêu cầu AI viết lại đoạn đã chọn"
        canSend={!props.busy}
        onSend={(instruction) => props.onRewrite({ instruction, transcript: false })}
      />
    </div>
  );
}

export function RewriteStatus(props: { status: StatusState; onUndo(): void; onKeep(): void }) {
  const { status } = props;
  if (status.kind === "running") return <p className="summary-ai-status" role="status">{status.text}</p>;
  if (status.kind === "error") return <p className="summary-ai-status error" role="alert">{status.text}</p>;
  return (
    <p className="summary-ai-status" role="status">
      AI đã chỉnh xong.
      <button type="button" onClick={props.onUndo}>Hoàn tác thay đổi của AI</button>
      <button type="button" onClick={props.onKeep}>Giữ</button>
    </p>
  );
}
