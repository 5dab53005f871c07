// A selection in the live transcript or summary as a quote to ask about: widened to whole words,
// with the transcript entries it touches.

export interface SelectionQuote {
  text: string;
  ids: string[];
  rect: { top: number; left: number; bottom: number; right: number; width: number; height: number };
}

const WORD = /[\p{L}\p{N}\p{M}'’-]/u;
const QUOTE_LIMIT = 2000;

function widen(range: Range) {
  const start = range.startContainer;
  if (start.nodeType === Node.TEXT_NODE) {
    const text = start.textContent ?? "";
    let i = range.startOffset;
    while (i > 0 && WORD.test(text[i - 1])) i--;
    range.setStart(start, i);
  }
  const end = range.endContainer;
  if (end.nodeType === Node.TEXT_NODE) {
    const text = end.textContent ?? "";
    let i = range.endOffset;
    while (i < text.length && WORD.test(text[i])) i++;
    range.setEnd(end, i);
  }
}

export function quoteFromSelection(
  containers: ReadonlyArray<Element | null | undefined>,
  selection: Selection | null = typeof window === "undefined" ? null : window.getSelection(),
): SelectionQuote | null {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const original = selection.getRangeAt(0);
  const container = containers.find((c) => !!c && c.contains(original.commonAncestorContainer));
  if (!container) return null;
  const range = original.cloneRange();
  widen(range);
  const text = range.toString().replace(/\s+/g, " ").trim().slice(0, QUOTE_LIMIT);
  if (text.length < 2) return null;
  const ids = [...container.querySelectorAll<HTMLElement>("[data-entry-id]")]
    .filter((el) => range.intersectsNode(el))
    .map((el) => el.dataset.entryId ?? "")
    .filter((id) => id !== "");
  const r = typeof range.getBoundingClientRect === "function" ? range.getBoundingClientRect() : null;
  const rect = r
    ? { top: r.top, left: r.left, bottom: r.bottom, right: r.right, width: r.width, height: r.height }
    : { top: 0, left: 0, bottom: 0, right: 0, width: 0, height: 0 };
  return { text, ids, rect };
}
