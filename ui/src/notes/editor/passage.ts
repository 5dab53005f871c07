// The passage a selection rewrite works on, and putting the writer's answer in its place.
import type { Editor, JSONContent } from "@tiptap/core";
import { passageContext } from "./rewrite";

export interface Passage {
  from: number;
  to: number;
  /** Inside one text block: the selected inline content, replaced in place. */
  inline: boolean;
  markdown: string;
  context?: string;
}

function markdownManager(editor: Editor) {
  if (!editor.markdown) throw new Error("the editor has no Markdown extension");
  return editor.markdown;
}

/**
 * The selection as a passage: within one text block, its inline content as one Markdown paragraph
 * with the block's text as context; across blocks, the whole top-level blocks it touches.
 */
export function selectedPassage(editor: Editor): Passage | undefined {
  const { state } = editor;
  const { $from, $to, from, to, empty } = state.selection;
  if (empty) return undefined;
  const markdown = markdownManager(editor);
  if ($from.sameParent($to) && $from.parent.isTextblock) {
    const inline = $from.parent.content.cut($from.parentOffset, $to.parentOffset);
    const content = (inline.toJSON() as JSONContent[] | null) ?? [];
    const passage = markdown.serialize({ type: "doc", content: [{ type: "paragraph", content }] }).trim();
    if (passage === "") return undefined;
    const selected = state.doc.textBetween(from, to, "\n");
    return { from, to, inline: true, markdown: passage, context: passageContext($from.parent.textContent, selected) };
  }
  const start = $from.depth > 0 ? $from.before(1) : from;
  const end = $to.depth > 0 ? $to.after(1) : to;
  const blocks = (state.doc.slice(start, end).content.toJSON() as JSONContent[] | null) ?? [];
  const passage = markdown.serialize({ type: "doc", content: blocks }).trim();
  if (passage === "") return undefined;
  return { from: start, to: end, inline: false, markdown: passage };
}

/** Replaces the passage by the answer: inline content for an inline passage answered with one paragraph, else blocks. */
export function replacePassage(editor: Editor, passage: Passage, answer: string): void {
  const blocks = markdownManager(editor).parse(answer).content ?? [];
  const single = blocks.length === 1 && blocks[0].type === "paragraph";
  const content = passage.inline && single ? (blocks[0].content ?? []) : blocks;
  editor.chain().insertContentAt({ from: passage.from, to: passage.to }, content).run();
}
