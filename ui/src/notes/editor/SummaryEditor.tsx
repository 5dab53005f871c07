// The note's summary as rich text: Markdown in and out, saved after 400 ms of quiet (at once when
// the editor loses focus or goes away), with a formatting toolbar, the AI menu that rewrites the
// whole summary, and the selection bubble that rewrites a passage.
import { EditorContent, useEditor, type Editor } from "@tiptap/react";
import { BubbleMenu } from "@tiptap/react/menus";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { transcriptLines } from "../../ai";
import type { Note } from "../../lib/note-record";
import { bridge, isDesktop } from "../../shell/bridge";
import { DEMO_NOTE_ID } from "../note-model";
import { parseEvidenceTarget, summaryAsMarkdown } from "../text-forms";
import { AiMenu, EditorToolbar, RewriteStatus, SelectionBubble, type StatusState } from "./EditorParts";
import { summaryExtensions } from "./extensions";
import { replacePassage, selectedPassage } from "./passage";
import { cleanMarkdown, passageRequest, summaryRequest, type RewritePreset } from "./rewrite";
import "./editor.css";

/** What the editor needs of the application model. */
export interface EditorModel {
  updateNote(id: string, changes: Partial<Note>): void;
}

export interface SummaryEditorProps {
  note: Note;
  model: EditorModel;
  /** A note just created on the page: the editor takes the focus, at the end. */
  fresh?: boolean;
  evidenceShown: boolean;
  onEvidence(ids: string[]): void;
}

const SAVE_QUIET_MS = 400;
const BUBBLE_KEY = "summaryBubble";
const OUTSIDE_APP = "Hãy mở ứng dụng Quorvane để dùng AI.";
const SUMMARY_RUNNING = "AI đang chỉnh bản tóm tắt…";
const PASSAGE_RUNNING = "AI đang viết lại đoạn đã chọn…";

const errorText = (error: unknown): string =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

// A replacement from outside (a sync, an AI preview, an undo of the AI) is neither an edit to save
// nor a step the user could undo with Ctrl+Z.
function replaceContent(editor: Editor, markdown: string): void {
  editor.chain().setMeta("addToHistory", false).setContent(markdown, { contentType: "markdown", emitUpdate: false }).run();
}

type RunKind = "summary" | "passage";
interface Run {
  kind: RunKind;
}

// One editor per note: another note gets a new editor with its own undo history, and the editor
// of the note left behind saves its pending change as it goes.
export default function SummaryEditor(props: SummaryEditorProps) {
  return <NoteEditor key={props.note.id} {...props} />;
}

function NoteEditor({ note, model, fresh, evidenceShown, onEvidence }: SummaryEditorProps) {
  const shown = summaryAsMarkdown(note);
  const noteId = useRef(note.id).current;
  const latest = useRef({ note, model, onEvidence });
  latest.current = { note, model, onEvidence };
  // The Markdown the note holds as far as this editor knows: loaded, replaced or saved.
  const last = useRef(shown);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const editorRef = useRef<Editor | null>(null);
  const mounted = useRef(true);
  const runRef = useRef<Run | null>(null);
  const [run, setRun] = useState<Run | null>(null);
  const [status, setStatus] = useState<StatusState | null>(null);
  const wrapper = useRef<HTMLDivElement>(null);
  // The bubble follows the scrolling of the nearest scrolling container, and hides with its text.
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  useEffect(() => setScroller(scrollingAncestor(wrapper.current)), []);

  const demo = note.isDemo === true || note.id === DEMO_NOTE_ID;
  const editable = !demo && run === null;

  const save = useCallback((editor: Editor) => {
    if (editor.isDestroyed) return;
    const markdown = cleanMarkdown(editor.getMarkdown());
    if (markdown === last.current) return;
    last.current = markdown;
    latest.current.model.updateNote(noteId, { summaryMarkdown: markdown });
  }, [noteId]);

  const flush = useCallback(() => {
    if (timer.current === null) return;
    clearTimeout(timer.current);
    timer.current = null;
    if (editorRef.current) save(editorRef.current);
  }, [save]);

  const editor = useEditor(
    {
      extensions: summaryExtensions(),
      content: shown,
      contentType: "markdown",
      editable,
      editorProps: {
        attributes: { class: "summary-editor-body", "aria-label": "Nội dung tóm tắt", spellcheck: "false" },
      },
      onUpdate: ({ editor }) => {
        if (timer.current !== null) clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          timer.current = null;
          save(editor);
        }, SAVE_QUIET_MS);
      },
      onBlur: ({ editor, event }) => {
        flush();
        // Focus gone elsewhere than the bubble: the bubble goes too (unless a passage is being
        // rewritten). Living on the page's body, it cannot tell this by itself.
        const to = event.relatedTarget;
        const intoBubble = to instanceof Element && to.closest(".summary-bubble") !== null;
        if (!intoBubble && runRef.current?.kind !== "passage" && !editor.isDestroyed) {
          editor.view.dispatch(editor.state.tr.setMeta(BUBBLE_KEY, "hide"));
        }
      },
    },
    [],
  );
  editorRef.current = editor;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      flush();
    };
  }, [flush]);

  useEffect(() => {
    editor?.setEditable(editable, false);
  }, [editor, editable]);

  // Once its text is in the page: a view not yet attached cannot take the focus.
  const focusAtStart = useRef(fresh);
  useEffect(() => {
    if (!editor || !focusAtStart.current) return;
    focusAtStart.current = false;
    editor.commands.focus("end");
  }, [editor]);

  // The note changed from outside (a sync, a save elsewhere): show it, without saving it back.
  useEffect(() => {
    if (!editor || run !== null || shown === last.current) return;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    replaceContent(editor, shown);
    last.current = shown;
  }, [editor, shown, run]);

  const { transcriptSegments, transcript } = note;
  const hasLines = useMemo(
    () => transcriptLines({ transcriptSegments, transcript } as Note).length > 0,
    [transcriptSegments, transcript],
  );

  const begin = (kind: RunKind): Run => {
    const started = { kind };
    runRef.current = started;
    setRun(started);
    setStatus({ kind: "running", text: kind === "summary" ? SUMMARY_RUNNING : PASSAGE_RUNNING });
    return started;
  };
  const end = (started: Run) => {
    if (runRef.current === started) runRef.current = null;
    if (mounted.current) setRun(null);
  };

  const rewriteSummary = async (instruction: string) => {
    if (!editor || runRef.current || demo) return;
    flush();
    const before = cleanMarkdown(editor.getMarkdown());
    const started = begin("summary");
    const live = () => runRef.current === started && mounted.current && !editor.isDestroyed;
    try {
      if (!isDesktop) throw OUTSIDE_APP;
      const request = summaryRequest(latest.current.note, before, instruction);
      const answer = await bridge.writeDocument(request, (item) => {
        if (live() && item?.stage === "writing" && typeof item.text === "string" && item.text !== "") {
          replaceContent(editor, item.text);
        }
      });
      if (live()) {
        replaceContent(editor, answer.markdown);
        save(editor);
        setStatus({ kind: "done", before });
      } else {
        // The editor went away meanwhile: the answer still belongs to its note.
        const markdown = cleanMarkdown(answer.markdown);
        if (markdown !== before) latest.current.model.updateNote(noteId, { summaryMarkdown: markdown });
      }
    } catch (error) {
      if (live()) {
        replaceContent(editor, before);
        setStatus({ kind: "error", text: errorText(error) });
      }
    } finally {
      end(started);
    }
  };

  const rewritePassage = async (preset: Pick<RewritePreset, "instruction" | "transcript">) => {
    if (!editor || runRef.current || demo) return;
    const passage = selectedPassage(editor);
    if (!passage) return;
    flush();
    const before = cleanMarkdown(editor.getMarkdown());
    const doc = editor.state.doc;
    const started = begin("passage");
    const live = () => runRef.current === started && mounted.current && !editor.isDestroyed;
    try {
      if (!isDesktop) throw OUTSIDE_APP;
      const request = passageRequest(latest.current.note, passage.markdown, passage.context, preset);
      const answer = await bridge.writeDocument(request, () => {});
      if (!live()) return;
      // The text changed under the passage (a sync): its positions no longer hold.
      if (editor.state.doc !== doc) {
        setStatus(null);
        return;
      }
      replacePassage(editor, passage, answer.markdown);
      save(editor);
      setStatus({ kind: "done", before });
    } catch (error) {
      if (live()) setStatus({ kind: "error", text: errorText(error) });
    } finally {
      end(started);
    }
  };

  const undoAi = () => {
    if (!editor || status?.kind !== "done") return;
    replaceContent(editor, status.before);
    save(editor);
    setStatus(null);
  };

  // Every click on a link is the page's, whether the editor is editable or not.
  const onLinkClick = (event: React.MouseEvent) => {
    const target = event.target instanceof Element ? event.target : null;
    const link = target?.closest("a");
    if (!link || !link.closest(".summary-editor-body")) return;
    event.preventDefault();
    if (event.type !== "click" || event.button !== 0) return;
    const href = link.getAttribute("href") ?? "";
    const ids = parseEvidenceTarget(href);
    if (ids) {
      if (ids.length > 0) latest.current.onEvidence(ids);
    } else if (/^https?:\/\//i.test(href) && isDesktop) {
      bridge.openLink(href).catch(() => undefined);
    }
  };

  const running = run !== null;
  return (
    <div
      ref={wrapper}
      className={`summary-editor${evidenceShown ? "" : " evidence-hidden"}`}
      onClickCapture={onLinkClick}
      onAuxClickCapture={onLinkClick}
    >
      {editor && !demo && (
        <div className="summary-editor-bar">
          <EditorToolbar editor={editor} disabled={running} />
          <AiMenu
            editor={editor}
            hasLines={hasLines}
            running={running}
            onRewrite={(instruction) => void rewriteSummary(instruction)}
          />
        </div>
      )}
      <EditorContent editor={editor} />
      {editor && !demo && (
        <BubbleMenu
          editor={editor}
          pluginKey={BUBBLE_KEY}
          className="summary-bubble"
          // On the page's body: a container between it and the window (the page's sliding stage) is
          // taken by the placement code for the frame of fixed elements, which WebKit does not do.
          appendTo={() => document.body}
          options={{ strategy: "fixed", placement: "bottom-start", offset: 8, flip: true, hide: true, scrollTarget: scroller ?? window }}
          shouldShow={({ editor: current, view, state, from, to }) =>
            !state.selection.empty &&
            state.doc.textBetween(from, to, "\n").trim() !== "" &&
            (runRef.current?.kind === "passage" ||
              (current.isEditable && (view.hasFocus() || bubbleHasFocus())))
          }
        >
          <SelectionBubble
            hasLines={hasLines}
            running={run?.kind === "passage"}
            busy={running}
            onRewrite={(preset) => void rewritePassage(preset)}
          />
        </BubbleMenu>
      )}
      {status && <RewriteStatus status={status} onUndo={undoAi} onKeep={() => setStatus(null)} />}
    </div>
  );
}

const bubbleHasFocus = () => document.activeElement?.closest(".summary-bubble") != null;

/** The nearest ancestor that scrolls, whose scrolling moves the bubble. */
function scrollingAncestor(start: HTMLElement | null): HTMLElement {
  for (let el = start?.parentElement ?? null; el; el = el.parentElement) {
    const { overflowY } = getComputedStyle(el);
    if (overflowY === "auto" || overflowY === "scroll") return el;
  }
  return document.body;
}
